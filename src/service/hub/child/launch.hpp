#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/child/slot.hpp"
#include "service/hub/platform/launch_error.hpp"
#include "service/hub/child/output_reader.hpp"

namespace marrowfen::hub {

// Starts a reader on a child's standard-error pipe and takes the pipe end over, also when it
// fails; returns the system's error text when no thread could be created.
using StartReader = std::function<std::optional<std::string>(PipeReadEnd)>;

// Launches `path` with the one argument `arg`, its standard error piped to a new output reader,
// and stores the child in the held slot. On failure the text is pushed to the log ring and
// returned, and the slot holds no child of this launch: a child whose reader could not be started
// is terminated and reaped again. `start_reader` is replaceable so that this path can be tested.
std::optional<LaunchError> launch_child(ChildSlot::Hold& hold, std::string_view path, std::string_view arg,
                                        const StartReader& start_reader = start_output_reader);

// Platform part.

struct SpawnedChild {
    ChildRecord record;
    PipeReadEnd stderr_read_end;
};

// Resolves the program, builds what the system needs to start it with exactly `arg`, and creates
// the process with standard input and output inherited and standard error a new pipe. Only the
// three standard handles reach the child. A failure leaves nothing open.
LaunchOutcome<SpawnedChild> spawn_child(std::string_view path, std::string_view arg);

}  // namespace marrowfen::hub
