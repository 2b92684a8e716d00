#include "service/hub/listener/accept_loop.hpp"
#include "service/hub/listener/accept_loop_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/serve_connection.hpp"
#include "service/hub/listener/wait.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr auto ACCEPT_PAUSE = std::chrono::seconds(1);
constexpr auto SHED_PAUSE = std::chrono::milliseconds(10);

// Hands an accepted connection to a task of its own on its strand; false when its local address
// cannot be read, which ends serving for good.
bool start_connection(tcp::socket socket, const SharedRoutes& routes, ConnectionTracker& tracker) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    socket.local_endpoint(ec);
    if (ec) {
        socket.close(ec);
        return false;
    }
    asio::any_io_executor connection_executor = socket.get_executor();
    auto entry = tracker.open(connection_executor);
    asio::co_spawn(connection_executor, serve_connection(std::move(socket), routes, {}, std::move(entry)),
                   asio::detached);
    return true;
}

asio::awaitable<void> accept_loop(ListenerWait& listener, asio::any_io_executor workers, SharedRoutes routes,
                                  std::size_t capacity) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::shared_ptr<ConnectionTracker> tracker = ConnectionTracker::create();
    for (;;) {
        Result<tcp::socket, AcceptFailure> accepted =
            co_await listener.next_connection(asio::make_strand(workers));
        if (accepted) {
            if (!start_connection(std::move(*accepted), routes, *tracker)) co_return;
            // Near the limit, every new connection costs the oldest idle one its place, so idle
            // clients cannot lock the others out.
            if (tracker->count() >= capacity) tracker->shed_oldest_idle();
            continue;
        }
        if (accepted.error() == AcceptFailure::other) {
            // Typically out of descriptors or memory, where retrying at once would spin. Connection
            // attempts wait in the backlog meanwhile; an idle connection shed makes room soon. The
            // timer is made only here: on Windows a runtime's first timer starts a thread of Asio's
            // that wakes every five minutes.
            asio::steady_timer pause(executor, tracker->shed_oldest_idle() ? SHED_PAUSE : ACCEPT_PAUSE);
            co_await pause.async_wait(no_throw);
        }
    }
}

}  // namespace

asio::awaitable<Result<void, SocketError>> serve_listener_holding(NativeSocket listener,
                                                                  asio::any_io_executor workers,
                                                                  SharedRoutes routes, std::size_t capacity) {
    Result<ListenerWait, SocketError> registered =
        ListenerWait::register_listener(co_await asio::this_coro::executor, listener);
    if (!registered) co_return registered.error();
    co_await accept_loop(*registered, std::move(workers), std::move(routes), capacity);
    co_return Result<void, SocketError>{};
}

asio::awaitable<Result<void, SocketError>> serve_listener(NativeSocket listener,
                                                          asio::any_io_executor workers,
                                                          SharedRoutes routes) {
    co_return co_await serve_listener_holding(listener, std::move(workers), std::move(routes),
                                              connection_capacity());
}

}  // namespace marrowfen::hub
