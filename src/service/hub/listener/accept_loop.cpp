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
#include <variant>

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

struct ConnectionStarted {};
struct ServingEnds {};

// Hands an accepted connection to a task of its own on a strand of the workers. A socket that cannot
// be registered counts as a failed accept; a local address that cannot be read ends serving for good.
std::variant<ConnectionStarted, AcceptFailure, ServingEnds> start_connection(
    NativeSocket accepted, const asio::any_io_executor& workers, const SharedRoutes& routes,
    ConnectionTracker& tracker) {
    tcp::socket socket(asio::make_strand(workers));
    boost::system::error_code ec;
    socket.assign(tcp::v4(), accepted, ec);
    if (ec) {
        close_native_socket(accepted);
        return classify_accept_error(ec.value());
    }
    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    socket.local_endpoint(ec);
    if (ec) {
        socket.close(ec);
        return ServingEnds{};
    }
    asio::any_io_executor connection_executor = socket.get_executor();
    auto entry = tracker.open(connection_executor);
    asio::co_spawn(connection_executor, serve_connection(std::move(socket), routes, {}, std::move(entry)),
                   asio::detached);
    return ConnectionStarted{};
}

asio::awaitable<void> accept_loop(NativeSocket listener, ListenerWait& readiness,
                                  asio::any_io_executor workers, SharedRoutes routes, std::size_t capacity) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const std::shared_ptr<ConnectionTracker> tracker = ConnectionTracker::create();
    for (;;) {
        AcceptFailure failure = AcceptFailure::connection_only;
        Result<NativeSocket, AcceptFailure> accepted = accept_connection(listener);
        if (accepted) {
            auto started = start_connection(*accepted, workers, routes, *tracker);
            if (std::holds_alternative<ServingEnds>(started)) co_return;
            if (std::holds_alternative<ConnectionStarted>(started)) {
                // Near the limit, every new connection costs the oldest idle one its place, so
                // idle clients cannot lock the others out.
                if (tracker->count() >= capacity) tracker->shed_oldest_idle();
                continue;
            }
            failure = std::get<AcceptFailure>(started);
        } else {
            failure = accepted.error();
        }

        if (failure == AcceptFailure::would_block) {
            if (co_await readiness.readable()) continue;
            failure = AcceptFailure::other;  // a failed wait is handled like any other error
        }
        if (failure == AcceptFailure::other) {
            // Typically out of descriptors or memory, where retrying at once would spin. Connection
            // attempts wait in the backlog meanwhile; an idle connection shed makes room soon.
            pause.expires_after(tracker->shed_oldest_idle() ? SHED_PAUSE : ACCEPT_PAUSE);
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
    co_await accept_loop(listener, *registered, std::move(workers), std::move(routes), capacity);
    co_return Result<void, SocketError>{};
}

asio::awaitable<Result<void, SocketError>> serve_listener(NativeSocket listener,
                                                          asio::any_io_executor workers,
                                                          SharedRoutes routes) {
    co_return co_await serve_listener_holding(listener, std::move(workers), std::move(routes),
                                              connection_capacity());
}

}  // namespace marrowfen::hub
