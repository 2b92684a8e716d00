#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <vector>

namespace marrowfen::hub {

// Binds 127.0.0.1:47890 and serves the control API for the life of the process. The accept loop
// runs on the awaiting coroutine's executor, which serves connections, HTTP/2 streams and handlers
// too, as each of `more_workers` does. Each of them is an io_context that one thread runs, and so is
// the awaiting coroutine's. A listener that cannot be set up is fatal: the
// message goes to standard error and the process ends with exit code 1. `on_listening`, if given, is
// called once the listener is set up, before the first accept: from then on connections are taken.
// Serving lasts for the life of the process: should it end all the same (an accept loop that fails,
// memory that runs out), the process ends as after a fatal error, with its line on standard error,
// so that the service manager sees a failure and restarts it.
boost::asio::awaitable<void> serve_control_api(std::vector<boost::asio::any_io_executor> more_workers,
                                               std::function<void()> on_listening = {});

}  // namespace marrowfen::hub
