#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {

// The listening socket on the runtime: the accept loop takes each incoming connection from here and
// waits here while none is pending. No thread is given to the listener, and nothing wakes while no
// client connects. How a connection is taken is the platform's (wait_posix.cpp, wait_win32.cpp).
class ListenerWait {
public:
    // Registers `listener` with the runtime of `executor` and reads its bound address back. On failure
    // the socket is closed.
    static Result<ListenerWait, SocketError> register_listener(const boost::asio::any_io_executor& executor,
                                                               NativeSocket listener);

    // The next incoming connection, not inheritable by children, on a socket registered with
    // `connection_executor`. Never would_block: waiting for a connection is part of this. While it
    // waits it may hold a socket of `connection_executor`, whose context must outlive the listener's.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, AcceptFailure>> next_connection(
        boost::asio::any_io_executor connection_executor);

private:
    explicit ListenerWait(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace marrowfen::hub
