/*
 * Sends two pieces as one gathered sequence, suspending the coroutine while the socket is full and
 * repeating with what is left. The text is not copied, so the bytes behind both views must stay
 * alive until the coroutine completes.
 */
#include "service/hub/http/socket_write.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace marrowfen::hub {

namespace asio = boost::asio;

namespace {

#ifdef MSG_MORE
constexpr asio::socket_base::message_flags THEN_END_FLAGS = MSG_MORE;
#else
constexpr asio::socket_base::message_flags THEN_END_FLAGS = 0;
#endif

}  // namespace

asio::awaitable<bool> write_socket(asio::ip::tcp::socket& socket, std::string_view first,
                                   std::string_view second, ThenEnd then_end) {
    const asio::socket_base::message_flags flags = then_end == ThenEnd::yes ? THEN_END_FLAGS : 0;
    std::array<asio::const_buffer, 2> parts{asio::buffer(first), asio::buffer(second)};
    while (parts[0].size() + parts[1].size() > 0) {
        auto [ec, sent] = co_await socket.async_send(parts, flags, asio::as_tuple(asio::use_awaitable));
        // The caller does not learn how much went out before the failure.
        if (ec) co_return false;
        // Parts of 10 and 20 bytes with 15 sent become 0 and 15.
        for (asio::const_buffer& part : parts) {
            const std::size_t taken = sent < part.size() ? sent : part.size();
            part += taken;
            sent -= taken;
        }
    }
    co_return true;
}

}  // namespace marrowfen::hub
