#pragma once

#include <string_view>

namespace marrowfen::hub {

// Ends the whole process at once: standard output is flushed, nothing else runs (no destructors,
// no runtime shutdown, children left alone).
[[noreturn]] void end_process(int exit_code);

// A fatal internal failure: writes the line (plus LF) to standard error, reports it to the system's
// log of services (system_log.hpp) and ends the process with exit code 1.
[[noreturn]] void fatal_error(std::string_view line);

}  // namespace marrowfen::hub
