#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace marrowfen::hub {

// Reads and writes that take what the socket has, or takes, at once and never wait: they fail with
// would_block instead. Most requests arrive whole and most answers leave at once, so a connection
// tries these first and waits (with Asio's asynchronous calls) only for the rest. On POSIX they are
// calls with MSG_DONTWAIT, which need no mode switch of the socket; on Windows the socket is put
// in non-blocking mode the first time.
std::size_t try_read(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                     boost::system::error_code& ec);

// Whether the sender ends its side of the connection right after a write.
enum class ThenEnd { no, yes };

// Writes as much of `first` and then `second` as the socket takes; would_block when it could not
// take all of them. When the sender ends its side next (ThenEnd::yes: a shutdown or a close at
// once), the system may hold the bytes back for that, so that they leave with the FIN in one
// segment (POSIX, MSG_MORE); the shutdown or close sends them.
std::size_t try_write(boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer first,
                      boost::asio::const_buffer second, boost::system::error_code& ec,
                      ThenEnd then_end = ThenEnd::no);

}  // namespace marrowfen::hub
