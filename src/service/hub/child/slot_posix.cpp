#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "service/hub/child/slot.hpp"

namespace marrowfen::hub {

void terminate_and_reap(const ChildRecord& record) {
    // The pid cannot have been reused: only this wait reaps the child, so until then it is at
    // worst a zombie, which the signal leaves alone.
    kill(record.pid, SIGKILL);
    int status = 0;
    while (waitpid(record.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace marrowfen::hub
