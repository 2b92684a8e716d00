/*
 * Connects a datagram socket to the service manager's address and sends messages over it. The
 * address is checked before a socket exists, and a failure returns its step with an errno code.
 * Sending names no peer, because connect already fixed it.
 */
#include "service/windows/notify_socket_posix.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace marrowfen::windows {
namespace {

std::error_code errno_code(int code) { return {code, std::system_category()}; }

}  // namespace

hub::Result<NotifySocket, NotifyFailure> connect_notify_socket(std::optional<std::string_view> address) {
    if (!address || address->empty()) {
        return NotifyFailure{"finding the service manager (NOTIFY_SOCKET is not set)",
                             errno_code(EDESTADDRREQ)};
    }
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    // One byte stays free for a path's NUL: with Linux's 108-byte sun_path, 107 bytes pass and 108
    // give ENAMETOOLONG. A relative path gives EAFNOSUPPORT at any length.
    if (address->size() > sizeof peer.sun_path - 1 || (address->front() != '/' && address->front() != '@')) {
        return NotifyFailure{
            "reading NOTIFY_SOCKET",
            errno_code(address->front() == '/' || address->front() == '@' ? ENAMETOOLONG : EAFNOSUPPORT)};
    }
    std::memcpy(peer.sun_path, address->data(), address->size());
    // "@name" is an abstract address: its first byte is NUL on the wire.
    if (peer.sun_path[0] == '@') peer.sun_path[0] = '\0';
    // Counts only the name's own bytes, since trailing zeros would be part of an abstract name and
    // change it.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address->size());

    hub::unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return NotifyFailure{"creating the notification socket", errno_code(errno)};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
        return NotifyFailure{"connecting to NOTIFY_SOCKET " + std::string(*address), errno_code(errno)};
    }
    return NotifySocket{std::move(fd)};
}

std::error_code send_notification(const NotifySocket& socket, std::string_view message) {
    ssize_t sent;
    // A datagram goes out whole or not at all, so only an interrupted call is repeated.
    do {
        sent = ::send(socket.fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno_code(errno);
    return {};
}

}  // namespace marrowfen::windows
