/*
 * Flushes stdout by hand, because _exit leaves stdio buffers unwritten.
 */
#include <unistd.h>

#include <cstdio>

#include "service/hub/platform/process_exit.hpp"

namespace marrowfen::hub {

void end_process(int exit_code) {
    std::fflush(stdout);
    _exit(exit_code);
}

}  // namespace marrowfen::hub
