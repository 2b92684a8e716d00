/*
 * Relies on the socket's non-blocking mode, which both calls make sure of before they move data
 * and which stays on afterwards. ThenEnd changes nothing here.
 */
#include <array>
#include <boost/asio/write.hpp>

#include "service/hub/http/socket_try.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;

namespace {

bool make_non_blocking(asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    return !ec;
}

}  // namespace

std::size_t try_read(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                     boost::system::error_code& ec) {
    if (!make_non_blocking(socket, ec)) return 0;
    return socket.read_some(buffer, ec);
}

std::size_t try_write(asio::ip::tcp::socket& socket, asio::const_buffer first, asio::const_buffer second,
                      boost::system::error_code& ec, ThenEnd) {
    if (!make_non_blocking(socket, ec)) return 0;
    // Repeats partial writes until both parts are gone or one fails, and returns the bytes sent so
    // far in either case.
    return asio::write(socket, std::array{first, second}, ec);
}

}  // namespace marrowfen::hub
