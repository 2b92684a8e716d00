#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "service/hub/platform/result.hpp"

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

// The error code the system reported (errno, or WSAGetLastError()). Made only through
// socket_error, so that a Result<NativeSocket, SocketError> can tell a socket from an error code.
class SocketError {
public:
    SocketError() = default;
    int code = 0;

private:
    explicit SocketError(int error_code) : code(error_code) {}
    friend SocketError socket_error(int code);
};

inline SocketError socket_error(int code) { return SocketError(code); }

// Creates the listening socket: not inheritable by children, bound to 127.0.0.1 and `port` so that
// no other socket can share the port, listening with a backlog of 128, non-blocking. A failure closes
// what was created. The service always listens on LISTEN_PORT; tests take a free port (0).
Result<NativeSocket, SocketError> create_listener_socket(std::uint16_t port = LISTEN_PORT);

// The port a socket is bound to (getsockname).
Result<std::uint16_t, SocketError> local_port(NativeSocket socket);

enum class AcceptFailure {
    would_block,      // nothing is waiting: wait for readiness again
    connection_only,  // the one incoming connection failed: accept the next at once
    descriptors,      // out of descriptors or buffers: shed an idle connection, pause a little
    other,            // anything else: pause accepting for a second
};

// Accepting that has failed for this long, with no success and for no want of descriptors, has
// stopped for good: only a new process can serve again. (Under Wine, once clients have reset
// connections queued at the listener, every AcceptEx fails with ERROR_UNEXP_NET_ERR.)
inline constexpr std::chrono::seconds ACCEPT_GIVE_UP{60};

// Tells when failing accepts are to end serving. Pure: the caller gives the time.
class AcceptFailures {
public:
    // An accept failed with `other`; true once such failures have lasted ACCEPT_GIVE_UP.
    bool failed(std::chrono::steady_clock::time_point now) {
        if (!failing_) {
            failing_ = true;
            since_ = now;
        }
        return now - since_ >= ACCEPT_GIVE_UP;
    }
    // A connection was accepted, or the failure was one that passes (a want of descriptors).
    void recovered() { failing_ = false; }

private:
    bool failing_ = false;
    std::chrono::steady_clock::time_point since_;
};

// How an accept that failed with the error `code` is classed.
AcceptFailure classify_accept_error(int code);

void close_native_socket(NativeSocket socket);

// The descriptors the service keeps for itself beside its connections: its standard streams,
// listener and control thread, what each of `workers` runtimes holds (its poller, wake-up and
// timer descriptors and its copy of the listener), and what a launch takes (the child's pipe, and
// the pipe that reports a failed exec).
std::size_t descriptor_reserve(std::size_t workers);

// How many connections `open_file_limit` descriptors leave room for beside the reserve; 0 when
// the reserve takes them all.
std::size_t connection_capacity_within(std::size_t open_file_limit, std::size_t workers);

// A service whose open-file limit leaves room for fewer connections than this would hold the port
// and serve almost no one: it does not start.
inline constexpr std::size_t MIN_CONNECTION_CAPACITY = 8;

// How many connections the service can hold before accepting fails for want of descriptors: the
// open-file limit less the reserve (POSIX); on Windows sockets are no descriptors, and there is no
// such limit.
std::size_t connection_capacity(std::size_t workers);

}  // namespace marrowfen::hub
