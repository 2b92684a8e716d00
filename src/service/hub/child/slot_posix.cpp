#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "service/hub/child/slot.hpp"

namespace marrowfen::hub {

std::uint32_t child_pid(const ChildRecord& record) { return static_cast<std::uint32_t>(record.pid); }

ChildExit terminate_and_reap(const ChildRecord& record) {
    // The pid cannot have been reused: only this wait reaps the child, so until then it is at
    // worst a zombie, which the signal leaves alone.
    kill(record.pid, SIGKILL);
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(record.pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return {};
    if (WIFEXITED(status)) return ChildExit{.code = WEXITSTATUS(status), .signal = std::nullopt};
    if (WIFSIGNALED(status)) return ChildExit{.code = std::nullopt, .signal = WTERMSIG(status)};
    return {};
}

}  // namespace marrowfen::hub
