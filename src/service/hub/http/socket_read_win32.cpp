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

void mark_drained_at_accept(asio::ip::tcp::socket&) {}

}  // namespace marrowfen::hub
