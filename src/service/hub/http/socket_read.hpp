#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <tuple>

namespace marrowfen::hub {

// Reads a connection's socket: what it has, waiting for it when there is nothing yet; what a read at
// the end of the stream or a failure gives, as Asio's async_read_some.
//
// Asio's reactor (POSIX) tries a read at once when it starts, unless it knows the socket has nothing;
// it learns that the socket has something from its readiness events, and never that it has nothing.
// A read that would block costs a system call, and a connection that has just answered a request
// almost always finds nothing: its client is still reading the answer. So the reader tells the
// reactor when it knows the socket drained, and the next read waits for the next readiness event
// without trying first.
//
// A try that would block proves it. A read that takes less than its buffer proves it only when the
// peer's end of stream is watched for: the end may have come with the last bytes, in the same
// readiness event, and no event follows it. The reader asks for that watch (EPOLLRDHUP) the first
// time a short read is followed by another read, in place of the try that would block, so a
// connection that only ever reads once pays nothing for it.
//
// Skipping the try is only safe when no event can have gone by unseen since the socket was found
// drained. That holds only where one thread runs the socket's runtime (an io_context made with
// concurrency hint 1, as every worker is); elsewhere, read_some is Asio's read as it is.
class SocketReader {
public:
    using ReadResult = std::tuple<boost::system::error_code, std::size_t>;

    // `last_read_short`: a read of the socket made before this reader took it over took less than
    // its buffer.
    explicit SocketReader(boost::asio::ip::tcp::socket& socket, bool last_read_short = false);

    // One read: read_at_once, and where that has to wait, wait_for_read and after_read.
    boost::asio::awaitable<ReadResult> read_some(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::mutable_buffer buffer);

    // The read made at once where the socket may have something: what it has, or its end or a
    // failure. nullopt where the read has to wait.
    std::optional<ReadResult> read_at_once(boost::asio::ip::tcp::socket& socket,
                                           boost::asio::mutable_buffer buffer);
    // Asio's read, which the reactor queues without trying where read_at_once found the socket
    // drained. Awaiting it in the caller's own coroutine saves a frame on the hottest path.
    static auto wait_for_read(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer) {
        return socket.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // What the reader learns of the socket from a read that waited, of `asked` bytes.
    void after_read(boost::asio::ip::tcp::socket& socket, std::size_t asked, const ReadResult& read);

private:
    bool skips_tries_ = false;
    bool last_read_short_ = false;
};

// For a socket just accepted and registered with its reactor: registration reports data that has
// already come as an event, so the first read need not try before it waits (where one thread runs
// the runtime, as above).
void mark_drained_at_accept(boost::asio::ip::tcp::socket& socket);

#ifndef _WIN32
// What the reactor knows of a listener's pending connections, so that taking each connection costs
// one accept4 and no epoll_ctl, as in nginx. Asio's async_wait re-arms the descriptor with epoll_ctl
// each time, and an edge-triggered listener is only known to have nothing left after an accept that
// would block. Where one thread runs the listener's runtime, no readiness event goes unseen:
// the listener waits level-triggered, being reported again while connections are pending, and the
// wait is queued with the reactor as a read is. A loop that pauses after a failed accept (out of
// descriptors, say) switches back to edge-triggered first: with connections pending, a
// level-triggered listener nobody waits on would make every wait of the runtime return at once.
// Elsewhere every accept is tried and every wait is Asio's.
class ListenerReadiness {
public:
    explicit ListenerReadiness(boost::asio::ip::tcp::acceptor& acceptor);

    // Whether an accept may find a connection; when not, wait() first.
    bool may_have_connection(boost::asio::ip::tcp::acceptor& acceptor) const;
    void took_connection(boost::asio::ip::tcp::acceptor& acceptor) const;
    void would_block(boost::asio::ip::tcp::acceptor& acceptor) const;
    void accept_failed(boost::asio::ip::tcp::acceptor& acceptor) const;

    boost::asio::awaitable<boost::system::error_code> wait(boost::asio::ip::tcp::acceptor& acceptor) const;

private:
    bool queues_waits_ = false;
};

// For a socket that accept4 made non-blocking and that no other descriptor shares. Asio assumes
// neither of a socket it is handed, so it would set FIONBIO again before the first wait and remove
// the socket from epoll before closing it, where closing the only descriptor is enough.
void mark_accept4_socket(boost::asio::ip::tcp::socket& socket);
#endif

}  // namespace marrowfen::hub
