/*
 * Sets up the hub's IPv4 listening socket on Windows and sorts Winsock error codes for the accept
 * path. create_listener_socket starts Winsock, makes a socket that child processes don't inherit,
 * then binds it, listens and makes it non-blocking, in that order. On success the caller owns the
 * returned handle; on failure it has already been closed and only the error comes back.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {

namespace {

constexpr int LISTEN_BACKLOG = 128;

// Once per process, before the first socket; the result shows in the first socket call.
void start_winsock() {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Takes the error code before closesocket, which may overwrite the thread's last error.
SocketError fail_and_close(SOCKET socket) {
    const int code = WSAGetLastError();
    closesocket(socket);
    return socket_error(code);
}

// Children inherit handles; this socket must not be among them.
Result<SOCKET, SocketError> create_uninheritable_socket() {
    // WSA_FLAG_OVERLAPPED is what lets the socket take part in overlapped calls such as AcceptEx
    // and be tied to a completion port.
    SOCKET created =
        WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (created != INVALID_SOCKET) return created;
    const int code = WSAGetLastError();
    // Systems without the no-inherit flag refuse it with one of these; clear the flag afterwards there.
    if (code != WSAEPROTOTYPE && code != WSAEINVAL) return socket_error(code);
    created = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (created == INVALID_SOCKET) return socket_error(WSAGetLastError());
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0)) {
        // SetHandleInformation is not a Winsock call, so its error comes from GetLastError, again
        // read before closesocket can change it.
        const int inherit_code = static_cast<int>(GetLastError());
        closesocket(created);
        return socket_error(inherit_code);
    }
    return created;
}

}  // namespace

Result<NativeSocket, SocketError> create_listener_socket(std::uint16_t port) {
    start_winsock();
    Result<SOCKET, SocketError> created = create_uninheritable_socket();
    if (!created) return created.error();
    const SOCKET listener = *created;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    // With port 0 the system picks a free port, which local_port can then read back.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(LISTEN_IPV4);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        return fail_and_close(listener);
    }
    if (listen(listener, LISTEN_BACKLOG) == SOCKET_ERROR) return fail_and_close(listener);
    u_long non_blocking = 1;
    if (ioctlsocket(listener, FIONBIO, &non_blocking) == SOCKET_ERROR) return fail_and_close(listener);
    return listener;
}

Result<std::uint16_t, SocketError> local_port(NativeSocket socket) {
    sockaddr_in bound{};
    int bound_size = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &bound_size) == SOCKET_ERROR)
        return socket_error(WSAGetLastError());
    return ntohs(bound.sin_port);
}

// Takes codes from both Winsock and the system. A code not listed here falls to other.
AcceptFailure classify_accept_error(int code) {
    switch (code) {
        case WSAEWOULDBLOCK:
            return AcceptFailure::would_block;
        case WSAECONNABORTED:
        case WSAECONNRESET:
        case WSAECONNREFUSED:
        case WSAEINTR:
        // An AcceptEx completes with the system's error code, not Winsock's.
        case ERROR_NETNAME_DELETED:
        case ERROR_CONNECTION_ABORTED:
            return AcceptFailure::connection_only;
        case WSAEMFILE:
        case WSAENOBUFS:
            return AcceptFailure::descriptors;
        default:
            return AcceptFailure::other;
    }
}

// No descriptor limit is consulted here, so the worker count plays no part and SIZE_MAX stands for
// no bound.
std::size_t connection_capacity(std::size_t) { return SIZE_MAX; }

void close_native_socket(NativeSocket socket) { closesocket(socket); }

}  // namespace marrowfen::hub
