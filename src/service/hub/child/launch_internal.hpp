#pragma once

// Test seams of the launch: the reader start can be replaced, and the platform part is callable on
// its own.

#include <functional>
#include <string>
#include <string_view>

#include "service/hub/child/launch.hpp"
#include "service/hub/child/output_reader.hpp"

namespace marrowfen::hub {

// Starts a reader on a child's standard-error pipe and takes the pipe end over, also when it
// fails; the error is the system's text when no thread could be created.
using StartReader = std::function<Result<void, std::string>(PipeReadEnd)>;

// launch_child with the reader started by `start_reader`.
Result<void, LaunchError> launch_child_with(ChildSlot::Hold& hold, std::string_view path,
                                            std::string_view arg, const StartReader& start_reader);

// Platform part.

struct SpawnedChild {
    ChildRecord record;
    PipeReadEnd stderr_read_end;
};

// Resolves the program, builds what the system needs to start it with exactly `arg`, and creates
// the process with standard input and output inherited and standard error a new pipe. Only the
// three standard handles reach the child. A failure leaves nothing open.
Result<SpawnedChild, LaunchError> spawn_child(std::string_view path, std::string_view arg);

}  // namespace marrowfen::hub
