// The service binary as systemd starts it (Type=notify): READY=1 promises a listener that takes
// connections, and a listener that cannot be set up fails the start before any READY=1. Each test
// runs in a network namespace of its own, so that port 47890 there is the test's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/platform/unique_fd.hpp"

extern char** environ;

namespace marrowfen::windows {
namespace {

using hub::unique_fd;

constexpr auto START_LIMIT = std::chrono::seconds(20);

// Runs `body` on a thread of its own in a new network namespace with its loopback up; the
// processes that thread starts live there too. Empty, or why the namespace cannot be made.
std::string in_private_network(const std::function<void()>& body) {
    std::string refused;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        unique_fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        if (::ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) {
            refused = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
            return;
        }
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        if (::ioctl(control.get(), SIOCSIFFLAGS, &loopback) != 0) {
            refused = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
            return;
        }
        body();
    }).join();
    return refused;
}

sockaddr_in service_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47890);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool connects() {
    unique_fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = service_address();
    return ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The service's readiness socket, an abstract name in this network namespace.
class Manager {
public:
    Manager() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        std::memcpy(self.sun_path + 1, address_.data() + 1, address_.size() - 1);
        bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&self),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size())) == 0;
    }
    bool bound() const { return bound_; }
    const std::string& address() const { return address_; }
    int fd() const { return fd_.get(); }
    // A datagram already received, or empty.
    std::string take() const {
        char buffer[256];
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

private:
    std::string address_ = "@marrowfen-readiness-test-" + std::to_string(::getpid());
    unique_fd fd_;
    bool bound_ = false;
};

// One run of the service binary, its standard error on a pipe.
class ServiceProcess {
public:
    explicit ServiceProcess(const Manager& manager) {
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        err_.reset(err_pipe[0]);
        unique_fd err_end(err_pipe[1]);
        std::string notify = "NOTIFY_SOCKET=" + manager.address();
        std::vector<char*> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) environment.push_back(*entry);
        environment.push_back(notify.data());
        environment.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err_end.get(), 2);
        std::string binary = SERVICE_BINARY_PATH;
        char* argv[] = {binary.data(), nullptr};
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environment.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0 && pidfd_.valid(); }

    enum class Event { ready, exited, timed_out };

    // Waits for READY=1 from the service or for its end, whichever comes first.
    Event wait_for_ready_or_exit(const Manager& manager) {
        const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Event::timed_out;
            pollfd waits[] = {{manager.fd(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
            if (::poll(waits, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return Event::timed_out;
            // A READY=1 sent before the end counts, even when both are seen in one wake.
            if ((waits[0].revents & POLLIN) != 0 && manager.take().find("READY=1") != std::string::npos)
                return Event::ready;
            if ((waits[1].revents & POLLIN) != 0) return Event::exited;
        }
    }

    // Sends `signal` (none for 0) and waits, within the limit, for the end; the exit code, or -1.
    int end(int signal) {
        if (signal != 0) ::kill(pid_, signal);
        pollfd wait{pidfd_.get(), POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(START_LIMIT).count())) != 1)
            return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the service wrote to standard error; call after its end.
    std::string standard_error() const {
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(err_.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }

private:
    pid_t pid_ = -1;
    unique_fd pidfd_;
    unique_fd err_;
    bool reaped_ = false;
};

constexpr int STARTS = 50;

void PrintTo(ServiceProcess::Event event, std::ostream* out) {
    constexpr const char* NAMES[] = {"ready", "exited", "timed_out"};
    *out << NAMES[static_cast<int>(event)];
}

TEST(ServiceReadiness, EveryConnectRightAfterReadyIsAccepted) {
    const std::string refused = in_private_network([] {
        Manager manager;
        ASSERT_TRUE(manager.bound());
        int accepted = 0;
        for (int start = 0; start < STARTS; ++start) {
            ServiceProcess service(manager);
            ASSERT_TRUE(service.started()) << start;
            ASSERT_EQ(service.wait_for_ready_or_exit(manager), ServiceProcess::Event::ready)
                << start << ": " << service.standard_error();
            if (connects()) ++accepted;
            EXPECT_EQ(service.end(SIGTERM), 0) << start;
        }
        EXPECT_EQ(accepted, STARTS);
    });
    if (!refused.empty()) GTEST_SKIP() << "no private network namespace: " << refused;
}

TEST(ServiceReadiness, ATakenPortEndsTheStartBeforeReady) {
    const std::string refused = in_private_network([] {
        unique_fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = service_address();
        ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        ASSERT_EQ(::listen(holder.get(), 1), 0);
        Manager manager;
        ASSERT_TRUE(manager.bound());
        ServiceProcess service(manager);
        ASSERT_TRUE(service.started());
        EXPECT_EQ(service.wait_for_ready_or_exit(manager), ServiceProcess::Event::exited);
        EXPECT_EQ(service.end(0), 1);
        EXPECT_EQ(manager.take(), "") << "no READY=1 at all";
        EXPECT_EQ(service.standard_error(),
                  "error binding to 127.0.0.1:47890: error creating server listener: Address already in use "
                  "(os error 98)\n");
    });
    if (!refused.empty()) GTEST_SKIP() << "no private network namespace: " << refused;
}

}  // namespace
}  // namespace marrowfen::windows
