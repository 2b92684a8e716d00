#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/deadline.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// Serves one accepted connection until it ends: as HTTP/2 by prior knowledge when it opens with the
// client connection preface, otherwise as HTTP/1.x, with `routes` answering its requests on the
// socket's executor, which must be a strand (or a single thread).
// A connection that sends neither a whole preface nor the start of a request within
// timeouts.receive is closed. `entry` counts it in its tracker; until its first byte, and between
// HTTP/1 requests, it is idle there.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, SharedRoutes routes,
                                              ConnectionTimeouts timeouts = {},
                                              std::unique_ptr<ConnectionTracker::Entry> entry = nullptr);

}  // namespace marrowfen::hub
