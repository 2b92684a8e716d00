#pragma once

#include <string_view>

#include "service/hub/child/slot.hpp"
#include "service/hub/platform/launch_error.hpp"
#include "service/hub/platform/result.hpp"

namespace marrowfen::hub {

// Launches `path` with the one argument `arg`, its standard error piped to a new output reader,
// and stores the child in the held slot. On failure the text is pushed to the log ring and
// returned, and the slot holds no child of this launch: a child whose reader could not be started
// is terminated and reaped again.
Result<void, LaunchError> launch_child(ChildSlot::Hold& hold, std::string_view path, std::string_view arg);

}  // namespace marrowfen::hub
