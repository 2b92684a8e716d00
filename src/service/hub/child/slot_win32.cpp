#include <windows.h>

#include "service/hub/child/slot.hpp"
#include "service/hub/platform/unique_handle.hpp"

namespace marrowfen::hub {

std::uint32_t child_pid(const ChildRecord& record) { return record.pid; }

ChildExit terminate_and_reap(const ChildRecord& record) {
    // Fails with ERROR_ACCESS_DENIED for a child that already ended; the wait returns at once then.
    const unique_handle process(record.process);
    const unique_handle thread(record.thread);
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.get(), &exit_code)) return {};
    return ChildExit{.code = static_cast<std::int64_t>(exit_code), .signal = std::nullopt};
}

}  // namespace marrowfen::hub
