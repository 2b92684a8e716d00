// A small service manager for Linux: starts the service with a readiness socket as systemd
// would, waits for READY=1, turns Ctrl-C into Stop and ends with the service's exit status.
//
//   local-service-manager [--timeout SECONDS] [--pid-file FILE] SERVICE [ARG...]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Runs one child process from spawn to reaping on a single thread. The datagram socket is bound
// before the spawn, so the child can report at any moment after it starts; its address travels in
// NOTIFY_SOCKET. From then on a loop checks in turn for the child's end, a stop request, the start
// deadline and a datagram. The signal handler shares nothing with that loop but a flag, and the
// loop does the actual kill.
extern char** environ;

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// Follows the shell convention for signals: a child killed by SIGKILL (9) gives 128 + 9 = 137.
int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "local-service-manager: %s\n", message.c_str());
    std::exit(1);
}

// An abstract datagram socket that only this run knows.
int make_notify_socket(std::string& address) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("cannot create the notification socket: ") + std::strerror(errno));
    address = "@marrowfen-local-service-manager-" + std::to_string(::getpid());
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // The leading '@' is the printable form of an abstract name. Byte 0 of sun_path stays zero and
    // the copy starts after it.
    std::memcpy(self.sun_path + 1, address.data() + 1, address.size() - 1);
    // Each byte within the length belongs to an abstract name, so sizeof self would bind a
    // different, zero-padded name that the child could not reach.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), length) != 0)
        fail(std::string("cannot bind the notification socket: ") + std::strerror(errno));
    return fd;
}

// Compares whole lines, so "READY=10" does not match. For "STATUS=up\nREADY=1" the first pass
// compares 0..9, then start becomes 10 and the second line matches. An empty datagram gives one
// empty line and false.
bool holds_ready(const std::string& datagram) {
    std::size_t start = 0;
    while (start <= datagram.size()) {
        std::size_t end = datagram.find('\n', start);
        if (end == std::string::npos) end = datagram.size();
        if (datagram.compare(start, end - start, "READY=1") == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    double timeout_seconds = 30;
    const char* pid_file = nullptr;
    int first = 1;
    // Options end at the first argument without "--" or after a bare "--"; whatever follows the
    // service's path goes to the service untouched.
    while (first < argc && std::strncmp(argv[first], "--", 2) == 0) {
        std::string option = argv[first];
        if (option == "--") {
            ++first;
            break;
        }
        if (first + 1 >= argc) fail("option " + option + " needs a value");
        if (option == "--timeout")
            timeout_seconds = std::atof(argv[first + 1]);
        else if (option == "--pid-file")
            pid_file = argv[first + 1];
        else
            fail("unknown option " + option);
        first += 2;
    }
    if (first >= argc)
        fail("usage: local-service-manager [--timeout SECONDS] [--pid-file FILE] SERVICE [ARG...]");

    // Installed before the spawn, so an early Ctrl-C is remembered and passed on once the loop
    // runs.
    struct sigaction on_stop {};
    on_stop.sa_handler = request_stop;
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);

    std::string address;
    int notify = make_notify_socket(address);
    std::string variable = "NOTIFY_SOCKET=" + address;
    std::vector<char*> environment;
    // Drops an inherited NOTIFY_SOCKET so that the child sees one value. The vector borrows its
    // pointers, so `variable` must stay alive and unchanged until the spawn.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) environment.push_back(*entry);
    environment.push_back(variable.data());
    environment.push_back(nullptr);

    pid_t service = 0;
    int spawned = posix_spawn(&service, argv[first], nullptr, nullptr, argv + first, environment.data());
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) fail(std::string("cannot start ") + argv[first] + ": " + std::strerror(spawned));
    if (pid_file != nullptr) {
        if (FILE* file = std::fopen(pid_file, "w")) {
            std::fprintf(file, "%d\n", service);
            std::fclose(file);
        }
    }

    bool ready = false;
    bool stop_sent = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        int status = 0;
        // Checked before any kill: once the child is reaped its pid may be reused, and returning
        // here keeps later signals from reaching another process.
        pid_t ended = ::waitpid(service, &status, WNOHANG);
        if (ended == service) {
            if (!ready) {
                std::fprintf(stderr,
                             "local-service-manager: the service exited with status %d before it reported "
                             "ready\n",
                             exit_status_of(status));
            }
            return exit_status_of(status);
        }
        if (stop_requested && !stop_sent) {
            ::kill(service, SIGTERM);
            stop_sent = true;
        }
        // Once Stop is sent the deadline no longer applies, and the loop waits for the child to
        // end.
        if (!ready && !stop_sent && std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "local-service-manager: the service did not report ready within %g s\n",
                         timeout_seconds);
            ::kill(service, SIGKILL);
            ::waitpid(service, &status, 0);
            return 1;
        }
        pollfd wait_for{notify, POLLIN, 0};
        // The child's exit does not wake this poll, so 50 ms bounds how late it is noticed.
        if (::poll(&wait_for, 1, 50) > 0) {
            char buffer[4096];
            // Read even after readiness, since a datagram left queued would make each poll return
            // at once.
            ssize_t received = ::recv(notify, buffer, sizeof buffer, 0);
            if (received > 0 && !ready &&
                holds_ready(std::string(buffer, static_cast<std::size_t>(received)))) {
                ready = true;
                std::printf(
                    "MarrowfenHelperService is running (pid %d), listening on http://127.0.0.1:47890\n",
                    service);
                // Stdout is buffered when it is a pipe or file, and the loop goes on, so a waiting
                // reader would not see the line yet.
                std::fflush(stdout);
            }
        }
    }
}
