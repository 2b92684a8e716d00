#pragma once

// The bounds on what one HTTP/2 connection and the whole process hold for their peers, and the
// options of a connection, which tests set to watch it or to shorten its timeouts.

#include <chrono>
#include <cstddef>
#include <functional>

#include "service/hub/http/deadline.hpp"
#include "service/hub/http/http2/connection.hpp"
#include "service/hub/http/process_budgets.hpp"

namespace marrowfen::hub {

// Blocking work of one connection's routes not yet done; at this many it stops reading.
inline constexpr std::size_t HTTP2_WORK_CAP = 128;

// Streams one connection holds at once, whether open, responded but not sent, or waiting for its
// route; a stream past them is refused (RST_STREAM with REFUSED_STREAM).
inline constexpr std::size_t HTTP2_STREAM_CAP = 512;

// Bytes kept of request bodies that no route has taken yet, by one connection; past this or the
// process's budget the stream that brought them is refused.
inline constexpr std::size_t HTTP2_CONNECTION_BODY_BUDGET = 8 * 1048576;

// After a complete response to a request whose body still comes, the body is read and dropped for
// this long, then RST_STREAM(NO_ERROR) asks the peer to stop sending it (RFC 9113, section 8.1).
// Not at once: curl before 8.1 (Debian 12's) fails a request whose stream is reset while it still
// uploads, though the RFC says that a client must keep the response.
inline constexpr std::chrono::seconds HTTP2_BODY_AFTER_RESPONSE = std::chrono::seconds(1);

// The announced SETTINGS_MAX_HEADER_LIST_SIZE; a request whose fields add up to more (name, value
// and 32 for each) is reset.
inline constexpr std::size_t HTTP2_MAX_HEADER_LIST_SIZE = 16777216;

// Why a connection stopped reading from its socket for a while.
enum class Http2ReadPause {
    work,           // HTTP2_WORK_CAP pieces of blocking work outstanding
    budgets,        // its streams wait for queued work to be done
    unsent_output,  // a full queue of output waits for the peer to read
};

struct Http2Options {
    std::function<void(Http2ReadPause)> on_read_paused = {};  // called on the connection's executor
    ConnectionTimeouts timeouts = {};
    // When the first request must be whole; the receive timeout from the start when not given.
    std::chrono::steady_clock::time_point first_request_due = {};
    ProcessBudgets* budgets = nullptr;  // the process's own without one
    ConnectionTracker::Entry* tracked = nullptr;
};

// serve_http2 with the options above.
boost::asio::awaitable<void> serve_http2_with(boost::asio::ip::tcp::socket socket, std::string received,
                                              SharedRoutes routes, Http2Options options);

}  // namespace marrowfen::hub
