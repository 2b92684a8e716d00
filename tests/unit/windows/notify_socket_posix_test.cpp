/*
 * Exercises connect_notify_socket and send_notification against real Unix datagram sockets. A fake
 * manager binds the address first, then the test connects, sends and reads the datagram back.
 * Unusable addresses must instead yield a specific errno and a non-empty step name.
 */
#include "service/windows/notify_socket_posix.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace marrowfen::windows {
namespace {

// A datagram socket standing in for systemd's, at a path or an abstract name ("@...").
class FakeManager {
public:
    explicit FakeManager(std::string address) : address_(std::move(address)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        std::memcpy(self.sun_path, address_.data(), address_.size());
        // A leading zero byte is what marks an abstract name on Linux; '@' is only its printable
        // form.
        if (self.sun_path[0] == '@') self.sun_path[0] = '\0';
        // A socket file left at this path would make bind fail with EADDRINUSE.
        if (address_[0] == '/') ::unlink(address_.c_str());
        // The length stops at the last byte of the name, because trailing zeros would count as
        // part of an abstract name.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&self),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size())) == 0;
    }
    ~FakeManager() {
        ::close(fd_);
        if (address_[0] == '/') ::unlink(address_.c_str());
    }
    bool bound() const { return bound_; }
    std::string receive() const {
        char buffer[256];
        // Does not block, so a notification that never arrived shows up as an empty string rather
        // than a hung test.
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(NotifySocketTest, ReadinessReachesPathAndAbstractAddresses) {
    // The process id keeps simultaneous runs from binding the same address.
    for (std::string address : {"/tmp/marrowfen-notify-test-" + std::to_string(::getpid()),
                                "@marrowfen-notify-test-" + std::to_string(::getpid())}) {
        FakeManager manager(address);
        ASSERT_TRUE(manager.bound()) << address;
        auto connected = connect_notify_socket(address);
        ASSERT_TRUE(connected.has_value()) << address;
        EXPECT_FALSE(send_notification(*connected, "READY=1")) << address;
        EXPECT_EQ(manager.receive(), "READY=1") << address;
    }
}

TEST(NotifySocketTest, RefusesWhatIsNotAUsableManagerAddress) {
    // The last path has 201 characters, more than the 108 bytes sun_path holds on Linux.
    const struct {
        std::optional<std::string> address;
        int error;
    } cases[] = {
        {std::nullopt, EDESTADDRREQ},
        {"", EDESTADDRREQ},
        {"relative/path", EAFNOSUPPORT},
        {"@marrowfen-nobody-listens-here", ECONNREFUSED},
        {"/nonexistent/marrowfen/notify", ENOENT},
        {"/" + std::string(200, 'x'), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        auto connected = connect_notify_socket(c.address);
        ASSERT_TRUE(connected.has_error()) << c.address.value_or("(unset)");
        const NotifyFailure failure = connected.error();
        EXPECT_EQ(failure.error.value(), c.error) << c.address.value_or("(unset)");
        EXPECT_FALSE(failure.step.empty());
    }
}

}  // namespace
}  // namespace marrowfen::windows
