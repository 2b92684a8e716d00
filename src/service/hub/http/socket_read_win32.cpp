#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/hub/http/socket_read.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;

// The completion port reads when the data comes: there is no read that would block to save.
SocketReader::SocketReader(asio::ip::tcp::socket&, bool) {}

void SocketReader::after_read(asio::ip::tcp::socket&, std::size_t, const ReadResult&) {}

std::optional<SocketReader::ReadResult> SocketReader::read_at_once(asio::ip::tcp::socket&,
                                                                   asio::mutable_buffer) {
    return std::nullopt;
}

asio::awaitable<SocketReader::ReadResult> SocketReader::read_some(asio::ip::tcp::socket& socket,
                                                                  asio::mutable_buffer buffer) {
    co_return co_await wait_for_read(socket, buffer);
}

void mark_drained_at_accept(asio::ip::tcp::socket&) {}

}  // namespace marrowfen::hub
