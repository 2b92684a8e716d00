#pragma once

// Test seam of the HTTP/2 connection: its read pauses, observed, and the bounds on what one
// connection and the whole process hold for their peers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "service/hub/http/deadline.hpp"
#include "service/hub/http/http2/admission.hpp"
#include "service/hub/http/http2/budget.hpp"
#include "service/hub/http/http2/connection.hpp"

namespace marrowfen::hub {

// Blocking work of one connection's routes not yet answered; at this many it stops reading.
inline constexpr std::size_t HTTP2_ROUTE_TASK_CAP = 128;

// Streams one connection holds at once, whether open, answered but not sent, or waiting for its
// route; a stream past them is refused (RST_STREAM with REFUSED_STREAM).
inline constexpr std::size_t HTTP2_STREAM_CAP = 512;

// Bytes kept of request bodies that no route has taken yet: for routes still deciding or not yet
// asked, and start bodies still arriving. Past either budget the stream that brought them is refused.
inline constexpr std::size_t HTTP2_CONNECTION_BODY_BUDGET = 8 * 1048576;
inline constexpr std::size_t HTTP2_PROCESS_BODY_BUDGET = 16 * 1048576;

// Bytes of answers made and not yet taken by their peers. Past this, a connection that holds such
// bytes asks its routes for nothing new until they drain; one that holds none is still served.
inline constexpr std::size_t HTTP2_PROCESS_ANSWER_BUDGET = 16 * 1048576;

// A connection with something to send that its peer takes none of for this long is closed.
inline constexpr std::chrono::seconds HTTP2_SEND_TIMEOUT = SEND_TIMEOUT;

// The announced SETTINGS_MAX_HEADER_LIST_SIZE; a request whose fields add up to more (name, value
// and 32 for each) is reset.
inline constexpr std::size_t HTTP2_MAX_HEADER_LIST_SIZE = 16777216;

// The budgets shared by every connection of a process.
struct Http2Budgets {
    explicit Http2Budgets(std::size_t body_limit = HTTP2_PROCESS_BODY_BUDGET,
                          std::size_t answer_limit = HTTP2_PROCESS_ANSWER_BUDGET)
        : bodies(body_limit), answers(answer_limit) {}

    ByteBudget bodies;
    ByteBudget answers;
    // Connections whose streams wait for room in `answers`.
    AdmissionWaiters admission;
    // The connections open; when the last one ends, their freed buffers go back to the system.
    std::atomic<std::size_t> connections = 0;
};

// The process's own, which serve_http2 uses.
Http2Budgets& http2_process_budgets();

// Why a connection stopped reading from its socket for a while.
enum class Http2ReadPause {
    route_tasks,    // HTTP2_ROUTE_TASK_CAP route tasks outstanding
    unsent_output,  // a full queue of output waits for the peer to read
};

struct Http2Options {
    std::function<void(Http2ReadPause)> on_read_paused = {};  // called on the connection's executor
    std::chrono::steady_clock::duration send_timeout = HTTP2_SEND_TIMEOUT;
    // A stream's request, header block and body, must arrive whole within this of its HEADERS.
    std::chrono::steady_clock::duration receive_timeout = RECEIVE_TIMEOUT;
    Http2Budgets* budgets = nullptr;  // the process's own without one
    ConnectionTracker::Entry* tracked = nullptr;
};

// serve_http2 with the options above.
boost::asio::awaitable<void> serve_http2_observed(boost::asio::ip::tcp::socket socket, std::string received,
                                                  SharedRoutes routes, Http2Options options);

}  // namespace marrowfen::hub
