#include "service/hub/child/hub.hpp"

#include <utility>

#include "service/hub/child/launch.hpp"
#include "service/hub/child/slot.hpp"
#include "service/hub/child/log_ring.hpp"

namespace marrowfen::hub {

std::string stop_child() {
    ChildSlot::Hold hold = child_slot().hold();
    hold.stop_child();
    return {};
}

std::optional<std::string> start_child(std::string_view path, std::string_view arg) {
    ChildSlot::Hold hold = child_slot().hold();
    hold.stop_child();
    if (std::optional<LaunchError> error = launch_child(hold, path, arg)) return std::move(error->text);
    return std::nullopt;
}

std::string joined_text() { return log_ring().joined_text(); }

}  // namespace marrowfen::hub
