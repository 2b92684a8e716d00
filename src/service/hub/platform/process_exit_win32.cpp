/*
 * Flushes stdout while the C runtime is still whole, then calls ExitProcess.
 */
#include <windows.h>

#include <cstdio>

#include "service/hub/platform/process_exit.hpp"

namespace marrowfen::hub {

void end_process(int exit_code) {
    std::fflush(stdout);
    ExitProcess(static_cast<UINT>(exit_code));
}

}  // namespace marrowfen::hub
