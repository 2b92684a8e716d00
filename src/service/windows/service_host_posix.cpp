// The Linux service shell: systemd's readiness protocol stands in for the service control
// manager, and termination signals for its controls.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "service/hub/platform/process_exit.hpp"
#include "service/windows/error_line.hpp"
#include "service/windows/notify_socket_posix.hpp"
#include "service/windows/service_control.hpp"
#include "service/windows/service_host.hpp"

namespace marrowfen::windows {

struct ServiceConnection {
    NotifySocket notify;
};

namespace {

// The controls a service manager sends as signals. All are blocked in every thread and taken
// by the dispatcher with sigwait; only SIGTERM and SIGINT mean Stop.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal_number);
    return set;
}

// A service may be started with standard streams closed. Descriptors the service opens later
// would then take their numbers, and a child would get a socket as its standard input or output.
void fill_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd > 2) close(null_fd);
    }
}

std::optional<std::string_view> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

// glibc raises its mmap threshold as large blocks are freed, and keeps the freed ones: after a
// burst of large answers the service would stay at its peak. A fixed threshold maps every large
// buffer on its own and gives it back when it is freed; two arenas keep per-thread caches small.
void bound_allocator() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    mallopt(M_ARENA_MAX, 2);
#endif
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // a failure leaves the limit as it was
}

}  // namespace

std::error_code register_control_handler(ServiceConnection&) {
    // The dispatcher thread already takes the control signals.
    return {};
}

const bool RUNNING_REPORT_WAITS_FOR_LISTENER = true;

std::error_code report_running(ServiceConnection& connection) {
    return send_notification(connection.notify, "READY=1");
}

int run_dispatcher() {
    fill_standard_streams();
    // Before any other thread exists, so that every thread inherits the mask.
    const sigset_t controls = control_signals();
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    // Writes to a closed peer must fail with EPIPE, not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection costs a descriptor; the soft limit (often 1,024) would let a few idle
    // clients lock out the others long before the hard limit is near.
    raise_descriptor_limit();
    bound_allocator();

    auto connected = connect_notify_socket(environment_value("NOTIFY_SOCKET"));
    if (!connected) {
        const NotifyFailure& failure = connected.error();
        std::string line = render_error_line(failure.step, failure.error.value(),
                                             failure.error.category().name(), failure.error.message());
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    }

    // Lives for the rest of the process, like the service it stands for.
    auto* connection = new ServiceConnection{std::move(*connected)};
    try {
        std::thread([connection] { service_main(*connection); }).detach();
    } catch (const std::system_error& error) {
        hub::fatal_error(std::string("failed to spawn thread: ") + error.what());
    }

    for (;;) {
        int signal_number = 0;
        if (sigwait(&controls, &signal_number) != 0) continue;
        if (signal_number == SIGTERM || signal_number == SIGINT) hub::end_process(0);
        // SIGHUP and the others change nothing.
    }
}

}  // namespace marrowfen::windows
