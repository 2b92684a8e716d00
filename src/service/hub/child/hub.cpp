#include "service/hub/child/hub.hpp"

#include <utility>

#include "service/hub/child/launch.hpp"
#include "service/hub/child/log_ring.hpp"
#include "service/hub/child/slot.hpp"

namespace marrowfen::hub {

std::string stop_child() {
    ChildSlot::Hold hold = child_slot().hold();
    hold.stop_child();
    return {};
}

Result<void, std::string> start_child(std::string_view path, std::string_view arg) {
    ChildSlot::Hold hold = child_slot().hold();
    hold.stop_child();
    if (Result<void, LaunchError> launched = launch_child(hold, path, arg); !launched)
        return std::move(launched.error().text);
    return {};
}

std::string joined_text() { return log_ring().joined_text(); }

std::shared_ptr<const std::string> shared_joined_text() { return log_ring().shared_text(); }

}  // namespace marrowfen::hub
