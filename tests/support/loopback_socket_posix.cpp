#include "loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace marrowfen::loopback {
namespace {

constexpr std::uintptr_t NONE = ~std::uintptr_t{0};

int fd_of(std::uintptr_t handle) { return static_cast<int>(handle); }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

Socket::Socket() : handle_(NONE) {}

Socket::~Socket() { close(); }

bool Socket::is_open() const { return handle_ != NONE; }

bool Socket::connect(std::uint16_t port, Clock::time_point until) {
    if (is_open()) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    handle_ = static_cast<std::uintptr_t>(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    int error = errno;
    if (error == EINPROGRESS) {
        while (!wait(POLLOUT, until)) {
            if (Clock::now() >= until) {
                close();
                return false;
            }
        }
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
    if (error == 0) return true;
    close();
    return false;
}

bool Socket::send(std::string_view bytes, Clock::time_point until) {
    while (is_open() && !bytes.empty()) {
        const ssize_t sent = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && !would_block()) return false;
        if (!wait(POLLOUT, until) && Clock::now() >= until) return false;
    }
    return is_open();
}

Read Socket::receive(std::string& into, Clock::time_point until) {
    while (is_open()) {
        char chunk[65536];
        const ssize_t got = ::recv(fd_of(handle_), chunk, sizeof chunk, 0);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
            return Read::data;
        }
        if (got == 0 || !would_block()) return Read::closed;
        if (!wait(POLLIN, until) && Clock::now() >= until) return Read::timed_out;
    }
    return Read::closed;
}

bool Socket::read_to_end(std::string& into, Clock::time_point until) {
    for (;;) {
        const Read read = receive(into, until);
        if (read == Read::closed) return true;
        if (read == Read::timed_out) return false;
    }
}

void Socket::shut_write() {
    if (is_open()) ::shutdown(fd_of(handle_), SHUT_WR);
}

void Socket::shut_both() {
    if (is_open()) ::shutdown(fd_of(handle_), SHUT_RDWR);
}

void Socket::reset() {
    if (!is_open()) return;
    const linger abort_at_close{1, 0};
    ::setsockopt(fd_of(handle_), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    close();
}

void Socket::close() {
    if (is_open()) ::close(fd_of(handle_));
    handle_ = NONE;
}

// True when the socket is ready for `events` (or has failed); false when `until` came first or a
// signal interrupted the wait, which the callers tell apart by the clock.
bool Socket::wait(short events, Clock::time_point until) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd_of(handle_), events, 0};
    return ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 60000))) > 0;
}

}  // namespace marrowfen::loopback
