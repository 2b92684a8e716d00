#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "service/hub/http/message.hpp"
#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {

// Registers a listening socket with the runtime of the awaiting coroutine and accepts connections on
// it, each served by a task of its own on a strand of `workers` and answered by `routes`. No accept error
// ends the loop: an error of the one incoming connection is passed over, any other pauses accepting for a
// second. Completes with the error when the registration fails (the socket is then closed), and with nothing
// when serving ends because an accepted connection's local address cannot be read. Near the
// descriptor limit (connection_capacity), each new connection sheds the oldest idle one. The context of
// `workers` must outlive the awaiting coroutine's: a pending accept may hold a socket of theirs.
boost::asio::awaitable<Result<void, SocketError>> serve_listener(NativeSocket listener,
                                                                 boost::asio::any_io_executor workers,
                                                                 SharedRoutes routes);

}  // namespace marrowfen::hub
