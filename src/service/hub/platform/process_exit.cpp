#include "service/hub/platform/process_exit.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "service/hub/platform/system_log.hpp"

namespace marrowfen::hub {

// Nothing here needs memory of its own before the line is out: the failure may be that there is none.
// Several threads may fail at once (memory runs out for all of them): the first one's line is the
// one written, and the others wait for the end it brings.
void fatal_error(std::string_view line) {
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set()) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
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
