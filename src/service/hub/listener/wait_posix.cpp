#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <utility>

#include "service/hub/listener/wait.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Asio's accept, which tries at once and otherwise waits for the listener's readiness. The new
// socket has TCP_NODELAY from the listener; it is inheritable, but a child closes every descriptor
// above its standard ones as it starts (launch_posix.cpp).
asio::awaitable<Result<tcp::socket, AcceptFailure>> ListenerWait::next_connection(
    asio::any_io_executor connection_executor) {
    auto [ec, socket] =
        co_await acceptor_.async_accept(std::move(connection_executor), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return classify_accept_error(ec.value());
    co_return std::move(socket);
}

namespace {

// Registers `listener` with the runtime of `worker`, from the thread that runs it.
asio::awaitable<void> register_on_worker(const asio::any_io_executor* worker, NativeSocket listener,
                                         std::optional<Result<ListenerWait, SocketError>>* registered) {
    *registered = ListenerWait::register_listener(*worker, listener);
    co_return;
}

asio::awaitable<void> close_on_worker(ListenerWait* listener) {
    listener->close();
    co_return;
}

}  // namespace

// Every worker waits on its own descriptor of the one listening socket. When a client connects each
// of them may wake, and the first to call accept takes the connection; the others find nothing.
asio::awaitable<Result<std::vector<AcceptSite>, SocketError>> share_listener(
    NativeSocket listener, const std::vector<asio::any_io_executor>& workers) {
    std::vector<NativeSocket> sockets{listener};
    while (sockets.size() < workers.size()) {
        const int copy = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            const SocketError error = socket_error(errno);
            for (NativeSocket socket : sockets) close_native_socket(socket);
            co_return error;
        }
        sockets.push_back(copy);
    }
    std::vector<AcceptSite> sites;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        std::optional<Result<ListenerWait, SocketError>> registered;
        if (i == 0) {
            registered = ListenerWait::register_listener(workers[i], sockets[i]);  // this thread's
        } else {
            // A named task: GCC 12 mishandles class-type arguments of a coroutine started inside a
            // co_await expression.
            asio::awaitable<void> task = register_on_worker(&workers[i], sockets[i], &registered);
            co_await asio::co_spawn(workers[i], std::move(task), asio::use_awaitable);
        }
        if (!*registered) {
            for (std::size_t later = i + 1; later < sockets.size(); ++later)
                close_native_socket(sockets[later]);
            for (AcceptSite& made : sites) {
                asio::awaitable<void> task = close_on_worker(&made.listener);
                co_await asio::co_spawn(made.runs_on, std::move(task), asio::use_awaitable);
            }
            co_return registered->error();
        }
        sites.push_back(AcceptSite{std::move(**registered), workers[i], {workers[i]}});
    }
    co_return sites;
}

}  // namespace marrowfen::hub
