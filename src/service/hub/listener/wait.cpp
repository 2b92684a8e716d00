/*
 * Hands a native listening socket over to an Asio acceptor; whichever step fails, the socket is
 * closed before the error is returned.
 */
#include "service/hub/listener/wait.hpp"

#include <utility>

namespace marrowfen::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<ListenerWait, SocketError> ListenerWait::register_listener(const asio::any_io_executor& executor,
                                                                  NativeSocket listener) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), listener, ec);
    if (ec) {
        // A failed assign has not taken the socket over, so it is closed directly.
        close_native_socket(listener);
        return socket_error(ec.value());
    }
    // Reading the bound address back is the last check of the setup.
    if (auto port = local_port(listener); !port) {
        // The acceptor owns the socket by now and must be the one to close it.
        acceptor.close(ec);
        return port.error();
    }
    return ListenerWait(std::move(acceptor));
}

}  // namespace marrowfen::hub
