#include <winsock2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "service/hub/listener/wait.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Asio's AcceptEx on the completion port: the accept is the wait, so no thread wakes and no timer
// runs until a client connects. Asio makes the new socket, applies SO_UPDATE_ACCEPT_CONTEXT so that
// its addresses can be read, and registers it with the completion port of `connection_executor`.
asio::awaitable<Result<tcp::socket, AcceptFailure>> ListenerWait::next_connection(
    asio::any_io_executor connection_executor) {
    auto [ec, socket] =
        co_await acceptor_.async_accept(std::move(connection_executor), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return classify_accept_error(ec.value());
    // Asio makes the socket inheritable.
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())),
                              HANDLE_FLAG_INHERIT, 0)) {
        socket.close(ec);
        co_return AcceptFailure::connection_only;
    }
    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    co_return std::move(socket);
}

// The accepted socket is made for the completion port of the worker that will serve it, so only
// the accept itself runs on the first worker.
asio::awaitable<Result<std::vector<AcceptSite>, SocketError>> share_listener(
    NativeSocket listener, const std::vector<asio::any_io_executor>& workers) {
    Result<ListenerWait, SocketError> registered = ListenerWait::register_listener(workers.front(), listener);
    if (!registered) co_return registered.error();
    std::vector<AcceptSite> sites;
    sites.push_back(AcceptSite{std::move(*registered), workers.front(), workers});
    co_return sites;
}

}  // namespace marrowfen::hub
