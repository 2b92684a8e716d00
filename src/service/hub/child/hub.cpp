#include "service/hub/child/hub.hpp"

#include <utility>

#include "service/hub/child/launch.hpp"
#include "service/hub/child/log_ring.hpp"
#include "service/hub/child/slot.hpp"

namespace marrowfen::hub {

std::string stop_child() {
    end_child();
    return {};
}

std::optional<EndedChild> end_child() {
    ChildSlot::Hold hold = child_slot().hold();
    return hold.stop_child();
}

Result<void, std::string> start_child(std::string_view path, std::string_view arg) {
    StartOutcome outcome = replace_child(path, arg);
    if (!outcome.launched) return std::move(outcome.launched).error();
    return {};
}

StartOutcome replace_child(std::string_view path, std::string_view arg) {
    ChildSlot::Hold hold = child_slot().hold();
    StartOutcome outcome{.replaced = hold.stop_child(), .launched = std::uint32_t{0}};
    if (Result<void, LaunchError> launched = launch_child(hold, path, arg); !launched) {
        outcome.launched = std::move(launched.error().text);
    } else {
        outcome.launched = hold.held_pid().value_or(0);
    }
    return outcome;
}

std::string joined_text() { return log_ring().joined_text(); }

std::shared_ptr<const std::string> shared_joined_text() { return log_ring().shared_text(); }

}  // namespace marrowfen::hub
