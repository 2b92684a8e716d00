#pragma once

// A TCP client socket to a port of 127.0.0.1 whose every wait has a bound: what the raw peers of
// the unit, end-to-end and stress tests stand on. One thread may send while another receives;
// loopback_socket_posix.cpp and loopback_socket_win32.cpp do the system's part.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowfen::loopback {

using Clock = std::chrono::steady_clock;

// What a receive found: bytes, the end of the connection, or nothing by its time.
enum class Read { data, closed, timed_out };

class Socket {
public:
    Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    // Connects to 127.0.0.1:`port` by `until`, with TCP_NODELAY; false when refused or not in time.
    // A socket connects once.
    bool connect(std::uint16_t port, Clock::time_point until);
    bool is_open() const;

    // Sends every byte by `until`; false when the connection has gone or the bytes did not go.
    bool send(std::string_view bytes, Clock::time_point until);

    // Appends what has come to `into`, waiting for the first byte until `until`.
    Read receive(std::string& into, Clock::time_point until);

    // Appends everything up to the peer's close to `into`; false when it was still open at `until`.
    bool read_to_end(std::string& into, Clock::time_point until);

    // Sends a FIN and goes on reading.
    void shut_write();
    // Ends both directions; a receive waiting on another thread returns `closed`. Close still follows.
    void shut_both();
    // Closes with a reset (SO_LINGER 0) instead of a FIN.
    void reset();
    void close();

private:
    bool wait(short events, Clock::time_point until) const;

    std::uintptr_t handle_;
};

}  // namespace marrowfen::loopback
