#include "service/hub/platform/process_exit.hpp"

#include <cstdio>

#include "service/hub/platform/system_log.hpp"

namespace marrowfen::hub {

// Nothing here needs memory of its own before the line is out: the failure may be that there is none.
void fatal_error(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    try {
        report_to_system_log(line);
    } catch (...) {
        // The line is on standard error, which the service manager keeps.
    }
    end_process(1);
}

}  // namespace marrowfen::hub
