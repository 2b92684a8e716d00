#include "service/hub/http/serve_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "service/hub/http/http1/session.hpp"
#include "service/hub/http/http2/connection.hpp"
#include "service/hub/http/socket_read.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, SharedRoutes routes,
                                       ConnectionTimeouts timeouts,
                                       std::unique_ptr<ConnectionTracker::Entry> entry) {
    // "PRI * HTTP/2.0" would parse as the start of an HTTP/1 request, so the preface is looked for
    // first: read until the bytes are the whole preface or stop being a prefix of it.
    std::string received;
    std::array<char, 4096> chunk{};
    bool drained = false;  // the last read took all the socket had
    {
        boost::system::error_code ec;
        SocketDeadline deadline(socket);
        deadline.set(timeouts.receive);
        ConnectionTracker::Attachment tracked(entry.get(), socket);
        const SocketReader reader(socket);
        while (received.size() < HTTP2_CLIENT_PREFACE.size() && HTTP2_CLIENT_PREFACE.starts_with(received)) {
            // Only a wait needs the deadline's timer, and only a connection that waits for its first
            // byte is idle; read_some waits only when the socket has nothing, and most of the time
            // that is what a connection just accepted has.
            tracked.set_idle(received.empty());
            deadline.arm_before_wait();
            std::size_t count = 0;
            std::tie(ec, count) = co_await reader.read_some(socket, asio::buffer(chunk));
            if (ec) co_return;
            received.append(chunk.data(), count);
            drained = count < chunk.size();
        }
        tracked.set_idle(false);
        deadline.disarm();
    }
    if (std::string_view(received).starts_with(HTTP2_CLIENT_PREFACE)) {
        co_await serve_http2(std::move(socket), std::move(received), std::move(routes), entry.get());
    } else {
        co_await serve_http1(std::move(socket), std::move(received), std::move(routes), timeouts, entry.get(),
                             drained);
    }
}

}  // namespace marrowfen::hub
