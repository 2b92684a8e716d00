#include "service/hub/http/serve_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "service/hub/http/connection_caller.hpp"
#include "service/hub/http/http1/session.hpp"
#include "service/hub/http/http2/connection.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Enough for a request head as clients send them.
constexpr std::size_t FIRST_READ = 1024;

std::string_view text_of(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, SharedRoutes routes,
                                       ConnectionTimeouts timeouts,
                                       std::unique_ptr<ConnectionTracker::Entry> entry) {
    // "PRI * HTTP/2.0" would parse as the start of an HTTP/1 request, so the preface is looked for
    // first: read until the bytes are the whole preface or stop being a prefix of it. The buffer
    // goes on to HTTP/1 as it is, which then reads into it.
    beast::flat_buffer received;
    bool drained = false;  // the last read took all the socket had
    // The first request's deadline runs from here. A connection that has sent no request yet is
    // never idle: it holds its place only until this deadline.
    Deadline deadline(socket.get_executor());
    deadline.set(timeouts.receive);
    {
        boost::system::error_code ec;
        ConnectionTracker::Attachment tracked(entry.get(), socket);
        const Deadline::Watch watching(deadline, [&socket] {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        });
        while (received.size() < HTTP2_CLIENT_PREFACE.size() &&
               HTTP2_CLIENT_PREFACE.starts_with(text_of(received))) {
            std::size_t count = 0;
            std::tie(ec, count) = co_await socket.async_read_some(received.prepare(FIRST_READ),
                                                                  asio::as_tuple(asio::use_awaitable));
            if (ec || deadline.passed()) co_return;
            received.commit(count);
            drained = count < FIRST_READ;
        }
    }
    routes = routes_naming_caller(std::move(routes), socket);
    if (text_of(received).starts_with(HTTP2_CLIENT_PREFACE)) {
        // HTTP/2 keeps time on its own, from the same start.
        const Deadline::Clock::time_point first_request_due = deadline.due();
        deadline.clear();
        co_await serve_http2(std::move(socket), std::string(text_of(received)), std::move(routes), timeouts,
                             entry.get(), first_request_due);
    } else {
        co_await serve_http1(std::move(socket), deadline, std::move(received), std::move(routes), timeouts,
                             entry.get(), drained);
    }
}

}  // namespace marrowfen::hub
