#include "service/hub/serve_control_api.hpp"

#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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
    // orders them anyway; the workers stay free for every other request. The routes keep that
    // thread for as long as any connection holds them.
    std::shared_ptr<boost::asio::thread_pool> control_thread;
    try {
        control_thread = std::make_shared<boost::asio::thread_pool>(1);
    } catch (const std::exception& failed) {
        fatal_error(std::string("error serving 127.0.0.1:47890: the control thread cannot be started: ") +
                    failed.what());
    }
    Routes table = route_table(control_thread->get_executor());
    table.blocking_owner = control_thread;
    auto routes = std::make_shared<const Routes>(std::move(table));
    // A limit that leaves room for a handful of clients at most would hold the port and serve almost
    // no one: the service ends instead, for whoever set the limit to see why.
    const std::size_t capacity = connection_capacity(more_workers.size() + 1);
    if (capacity < MIN_CONNECTION_CAPACITY) {
        fatal_error("error binding to 127.0.0.1:47890: the open file limit leaves room for " +
                    std::to_string(capacity) + " connections, fewer than " +
                    std::to_string(MIN_CONNECTION_CAPACITY));
    }
    Result<NativeSocket, SocketError> created = create_listener_socket();
    if (!created) listener_setup_failed(created.error());
    // A service that no longer serves must not look as if it did: it ends as a failure, which its
    // service manager answers with its recovery. The lines are constants, since memory may be short.
    Result<void, SocketError> served;
    try {
        served = co_await serve_listener(*created, std::move(more_workers), std::move(routes), capacity,
                                         std::move(on_listening));
    } catch (const std::bad_alloc&) {
        fatal_error("error serving 127.0.0.1:47890: out of memory");
    } catch (const std::exception&) {
        fatal_error("error serving 127.0.0.1:47890: the accept loop failed");
    }
    if (!served) listener_setup_failed(served.error());
    fatal_error("error serving 127.0.0.1:47890: serving ended");
}

}  // namespace marrowfen::hub
