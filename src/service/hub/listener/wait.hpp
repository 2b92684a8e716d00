#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>
#include <vector>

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

    // The next incoming connection, kept from children (on Windows not inheritable; on POSIX every
    // child closes what it inherits) and with TCP_NODELAY set (on POSIX by the listener, which
    // passes it on), on a socket registered with `connection_executor`. Never would_block: waiting
    // for a connection is part of this. While it waits it may hold a socket of
    // `connection_executor`, whose context must outlive the listener's.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, AcceptFailure>> next_connection(
        boost::asio::any_io_executor connection_executor);

    void cancel() {
        boost::system::error_code ignored;
        acceptor_.cancel(ignored);
    }
    void close() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

private:
    explicit ListenerWait(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
    boost::asio::ip::tcp::acceptor acceptor_;
};

// One accept loop's share of the listener: where it runs, and the workers that serve what it takes.
struct AcceptSite {
    ListenerWait listener;                                // registered with the runtime of `runs_on`
    boost::asio::any_io_executor runs_on;                 // one of `workers`
    std::vector<boost::asio::any_io_executor> serves_on;  // taken in turn
};

// Shares the listening socket out among `workers` (never empty), each of which runs its handlers
// one at a time. POSIX gives every worker a listener of its own, a duplicate of the one socket
// registered with the worker's reactor, so that a connection is served on the thread that accepted
// it. On Windows a socket belongs to one completion port: one loop on the first worker accepts for
// all of them in turn. On failure every socket is closed, `listener` too.
//
// Awaited on the first of `workers`. A listener is registered on its own worker's thread: only
// that thread uses the sockets of its runtime.
boost::asio::awaitable<Result<std::vector<AcceptSite>, SocketError>> share_listener(
    NativeSocket listener, const std::vector<boost::asio::any_io_executor>& workers);

}  // namespace marrowfen::hub
