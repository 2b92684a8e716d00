#include "service/hub/serve_control_api.hpp"

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "service/hub/api/router.hpp"
#include "service/hub/listener/accept_loop.hpp"
#include "service/hub/listener/socket.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/process_exit.hpp"

namespace marrowfen::hub {

namespace {

[[noreturn]] void listener_setup_failed(const SocketError& error) {
    fatal_error("error binding to 127.0.0.1:47890: error creating server listener: " +
                os_error_text(error.code));
}

}  // namespace

boost::asio::awaitable<void> serve_control_api(std::vector<boost::asio::any_io_executor> more_workers,
                                               std::function<void()> on_listening) {
    // Start and stop wait for children on a thread of their own, one at a time as the slot's lock
    // orders them anyway; the workers stay free for every other request.
    boost::asio::thread_pool control_thread(1);
    auto routes = std::make_shared<const Routes>(route_table(control_thread.get_executor()));
    Result<NativeSocket, SocketError> created = create_listener_socket();
    if (!created) listener_setup_failed(created.error());
    Result<void, SocketError> served = co_await serve_listener(*created, std::move(more_workers),
                                                               std::move(routes), std::move(on_listening));
    if (!served) listener_setup_failed(served.error());
}

}  // namespace marrowfen::hub
