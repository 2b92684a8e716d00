#pragma once

#include <cstdint>
#include <variant>

namespace marrowfen::hub {

// The system's socket handle, as Asio's native_handle_type takes it.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// LISTEN_ADDRESS: fixed, IPv4 only.
inline constexpr std::uint32_t LISTEN_IPV4 = 0x7F000001;  // 127.0.0.1
inline constexpr std::uint16_t LISTEN_PORT = 47890;

// The error code the system reported (errno, or WSAGetLastError()).
struct SocketError {
    int code;
};

// Creates the listening socket: not inheritable by children, bound to 127.0.0.1 and `port` so that
// no other socket can share the port, listening with a backlog of 128, non-blocking. A failure closes
// what was created. The service always listens on LISTEN_PORT; tests take a free port (0).
std::variant<NativeSocket, SocketError> create_listener_socket(std::uint16_t port = LISTEN_PORT);

// The port a socket is bound to (getsockname).
std::variant<std::uint16_t, SocketError> local_port(NativeSocket socket);

enum class AcceptFailure {
    would_block,      // nothing is waiting: wait for readiness again
    connection_only,  // the one incoming connection failed: accept the next at once
    other,            // anything else: pause accepting for a second
};

// Accepts one waiting connection from a non-blocking listener; the new socket is not inheritable.
std::variant<NativeSocket, AcceptFailure> accept_connection(NativeSocket listener);

// How accept_connection would class the error `code`.
AcceptFailure classify_accept_error(int code);

void close_native_socket(NativeSocket socket);

}  // namespace marrowfen::hub
