#include "loopback_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace marrowfen::loopback {
namespace {

SOCKET socket_of(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR; }

}  // namespace

// Each socket holds a reference to Winsock, so that it works in any program.
Socket::Socket() : handle_(INVALID_SOCKET) {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
}

Socket::~Socket() {
    close();
    WSACleanup();
}

bool Socket::is_open() const { return handle_ != INVALID_SOCKET; }

bool Socket::connect(std::uint16_t port, Clock::time_point until) {
    if (is_open()) return false;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    handle_ = static_cast<std::uintptr_t>(s);
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
        while (!wait(POLLWRNORM, until)) {
            if (Clock::now() >= until) {
                close();
                return false;
            }
        }
        int size = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
            error = WSAGetLastError();
    }
    if (error == 0) return true;
    close();
    return false;
}

bool Socket::send(std::string_view bytes, Clock::time_point until) {
    while (is_open() && !bytes.empty()) {
        const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const int sent = ::send(socket_of(handle_), bytes.data(), piece, 0);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && !would_block()) return false;
        if (!wait(POLLWRNORM, until) && Clock::now() >= until) return false;
    }
    return is_open();
}

Read Socket::receive(std::string& into, Clock::time_point until) {
    while (is_open()) {
        char chunk[65536];
        const int got = ::recv(socket_of(handle_), chunk, sizeof chunk, 0);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
            return Read::data;
        }
        if (got == 0 || !would_block()) return Read::closed;
        if (!wait(POLLRDNORM, until) && Clock::now() >= until) return Read::timed_out;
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
    if (is_open()) ::shutdown(socket_of(handle_), SD_SEND);
}

void Socket::shut_both() {
    if (is_open()) ::shutdown(socket_of(handle_), SD_BOTH);
}

void Socket::reset() {
    if (!is_open()) return;
    const linger abort_at_close{1, 0};
    ::setsockopt(socket_of(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_at_close),
                 sizeof abort_at_close);
    close();
}

void Socket::close() {
    if (is_open()) ::closesocket(socket_of(handle_));
    handle_ = INVALID_SOCKET;
}

// True when the socket is ready for `events` (or has failed); false when `until` came first.
bool Socket::wait(short events, Clock::time_point until) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    WSAPOLLFD waiting{socket_of(handle_), events, 0};
    return ::WSAPoll(&waiting, 1, static_cast<int>(std::min<long long>(left, 60000))) > 0;
}

}  // namespace marrowfen::loopback
