#include "service/hub/child/slot.hpp"

#include <utility>

namespace marrowfen::hub {

ChildSlot::Hold::Hold(ChildSlot& slot) : lock_(slot.mutex_), slot_(slot) {}

std::optional<EndedChild> ChildSlot::Hold::stop_child() {
    const std::optional<ChildRecord> record = std::exchange(slot_.record_, std::nullopt);
    if (!record) return std::nullopt;
    const std::uint32_t pid = child_pid(*record);
    return EndedChild{.pid = pid, .exit = terminate_and_reap(*record)};
}

void ChildSlot::Hold::store(ChildRecord record) {
    stop_child();
    slot_.record_ = record;
}

bool ChildSlot::Hold::holds_child() const { return slot_.record_.has_value(); }

std::optional<std::uint32_t> ChildSlot::Hold::held_pid() const {
    if (!slot_.record_) return std::nullopt;
    return child_pid(*slot_.record_);
}

ChildSlot::Hold ChildSlot::hold() { return Hold(*this); }

ChildSlot& child_slot() {
    // Never destroyed: handlers and readers may still run while the process ends.
    static ChildSlot* const slot = new ChildSlot();
    return *slot;
}

}  // namespace marrowfen::hub
