#include "service/hub/platform/process_exit.hpp"

#include <cstdio>
#include <string>

#include "service/hub/platform/system_log.hpp"

namespace marrowfen::hub {

void fatal_error(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    report_to_system_log(line);
    end_process(1);
}

}  // namespace marrowfen::hub
