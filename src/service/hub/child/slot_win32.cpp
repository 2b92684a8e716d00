#include <windows.h>

#include "service/hub/child/slot.hpp"

namespace marrowfen::hub {

void terminate_and_reap(const ChildRecord& record) {
    // Fails with ERROR_ACCESS_DENIED for a child that already ended; the wait returns at once then.
    TerminateProcess(record.process, 1);
    WaitForSingleObject(record.process, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(record.process, &exit_code);
    CloseHandle(record.process);
    CloseHandle(record.thread);
}

}  // namespace marrowfen::hub
