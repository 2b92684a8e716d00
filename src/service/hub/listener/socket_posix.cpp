#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "service/hub/listener/socket.hpp"
#include "service/hub/platform/unique_fd.hpp"

namespace marrowfen::hub {

namespace {

constexpr int LISTEN_BACKLOG = 128;

// The error of the call that just failed; the caller's unique_fd then closes the socket.
SocketError failed() { return socket_error(errno); }

}  // namespace

Result<NativeSocket, SocketError> create_listener_socket(std::uint16_t port) {
    // Close-on-exec from the start, so no child launched meanwhile on another thread inherits it.
    unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return failed();

    // Linux's SO_REUSEADDR is not Windows' address reuse: a second listener on the port still fails
    // with EADDRINUSE. It only lets the port be bound while connections that the last service
    // process closed sit in TIME_WAIT, which would otherwise block a restart for a minute.
    int reuse = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return failed();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(LISTEN_IPV4);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failed();
    if (::listen(listener.get(), LISTEN_BACKLOG) != 0) return failed();
    // Linux hands TCP_NODELAY on to every connection accepted from the listener, so that none
    // needs a call of its own; a failure only costs latency.
    int no_delay = 1;
    ::setsockopt(listener.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    int non_blocking = 1;
    if (::ioctl(listener.get(), FIONBIO, &non_blocking) != 0) return failed();
    return listener.release();
}

Result<std::uint16_t, SocketError> local_port(NativeSocket socket) {
    sockaddr_in bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0)
        return socket_error(errno);
    return ntohs(bound.sin_port);
}

AcceptFailure classify_accept_error(int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return AcceptFailure::would_block;
        case EINTR:
        case ECONNABORTED:
        case ECONNRESET:
        case ECONNREFUSED:
        // Linux hands errors already pending on the new connection to accept; they concern only it.
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
            return AcceptFailure::connection_only;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::descriptors;
        default:
            return AcceptFailure::other;
    }
}

void close_native_socket(NativeSocket socket) { ::close(socket); }

std::size_t connection_capacity(std::size_t workers) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return connection_capacity_within(static_cast<std::size_t>(limit.rlim_cur), workers);
}

}  // namespace marrowfen::hub
