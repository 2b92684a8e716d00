/*
 * Reads a socket in one coroutine that finishes without waiting when the immediate try gives a
 * result.
 */
#include "service/hub/http/socket_read.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;

asio::awaitable<SocketReader::ReadResult> SocketReader::read_some(asio::ip::tcp::socket& socket,
                                                                  asio::mutable_buffer buffer) {
    if (std::optional<ReadResult> now = read_at_once(socket, buffer)) co_return *now;
    ReadResult read = co_await wait_for_read(socket, buffer);
    // The POSIX read_at_once calls this itself for reads it completes.
    after_read(socket, buffer.size(), read);
    co_return read;
}

}  // namespace marrowfen::hub
