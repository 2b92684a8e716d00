#pragma once

// Test seam of the accept loop: the number of connections it holds before it sheds idle ones, and
// the tracker that counts them.

#include <cstddef>
#include <vector>

#include <memory>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/listener/accept_loop.hpp"

namespace marrowfen::hub {

boost::asio::awaitable<Result<void, SocketError>> serve_listener_holding(
    NativeSocket listener, std::vector<boost::asio::any_io_executor> more_workers, SharedRoutes routes,
    std::size_t capacity, std::function<void()> on_listening = {},
    std::shared_ptr<ConnectionTracker> tracker = ConnectionTracker::create());

}  // namespace marrowfen::hub
