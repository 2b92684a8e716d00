#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "service/hub/listener/wait.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// accept4 on the non-blocking listener, and the reactor's readiness only when it would block: a
// burst of connections is taken without a wait between them.
asio::awaitable<Result<tcp::socket, AcceptFailure>> ListenerWait::next_connection(
    asio::any_io_executor connection_executor) {
    for (;;) {
        Result<NativeSocket, AcceptFailure> accepted = accept_connection(acceptor_.native_handle());
        if (accepted) {
            tcp::socket socket(std::move(connection_executor));
            boost::system::error_code ec;
            socket.assign(tcp::v4(), *accepted, ec);
            if (ec) {
                close_native_socket(*accepted);
                co_return classify_accept_error(ec.value());
            }
            co_return std::move(socket);
        }
        if (accepted.error() != AcceptFailure::would_block) co_return accepted.error();
        auto [ec] =
            co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return AcceptFailure::other;  // a failed wait is handled like any other error
    }
}

}  // namespace marrowfen::hub
