#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/message.hpp"
#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {

// Registers a listening socket with the runtime and accepts connections on it, each served by a task
// of its own and answered by `routes`. The workers that serve connections are the awaiting
// coroutine's executor and `more_workers`; each runs its handlers one at a time (an io_context run
// by one thread, say), and a connection stays on one of them for its life. Where they take
// connections is the platform's (share_listener).
//
// An error of the one incoming connection is passed over; a want of descriptors sheds an idle
// connection and pauses a little; any other error pauses accepting for a second. Completes with
// the error when the registration fails (the socket is then closed), and with nothing when serving
// ends: when errors of the last kind have lasted ACCEPT_GIVE_UP with no connection accepted. At
// `capacity` connections (connection_capacity), each new one sheds the oldest idle one first;
// `tracker` counts them. The contexts of `more_workers` must outlive the awaiting coroutine's: a
// pending accept may hold a socket of theirs. `on_listening`, if given, is called once, on the
// awaiting coroutine's executor, when every worker's registration has succeeded and before the
// first accept.
boost::asio::awaitable<Result<void, SocketError>> serve_listener(
    NativeSocket listener, std::vector<boost::asio::any_io_executor> more_workers, SharedRoutes routes,
    std::size_t capacity, std::function<void()> on_listening = {},
    std::shared_ptr<ConnectionTracker> tracker = ConnectionTracker::create());

}  // namespace marrowfen::hub
