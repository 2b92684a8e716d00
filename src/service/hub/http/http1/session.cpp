#include "service/hub/http/http1/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "service/hub/http/blocking_work.hpp"
#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/date.hpp"
#include "service/hub/http/deadline.hpp"
#include "service/hub/http/http1/request_parser.hpp"
#include "service/hub/http/http1/response.hpp"
#include "service/hub/http/message.hpp"
#include "service/hub/http/process_budgets.hpp"
#include "service/hub/http/socket_write.hpp"

namespace marrowfen::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t READ_CHUNK = 65536;

// Before closing, the service reads what the client still sends, because closing a socket with unread
// bytes resets the connection and can destroy the answer before the client has read it.
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
constexpr auto LINGER_TIME = std::chrono::seconds(2);

struct Connection {
    tcp::socket socket;
    Deadline& deadline;
    Deadline::Watch watching{deadline, [this] {
                                 boost::system::error_code ignored;
                                 socket.cancel(ignored);
                             }};
    ConnectionTimeouts timeouts;
    ConnectionTracker::Entry* entry;
    beast::flat_buffer buffer = {};
    bool receiving = false;  // a request has begun: its deadline runs
    bool drained = false;    // the last read took all the socket had
    ProcessBudgets& budgets = process_budgets();
    // This connection's shares of the process's budgets.
    ByteBudget bodies{};
    ByteBudget work{};
    ConnectionTracker::Attachment tracked{entry, socket};  // last: detaches first
};

// Waits until `take` has got its bytes, woken whenever another connection makes room; false once
// the request's deadline has passed meanwhile.
asio::awaitable<bool> wait_for_room(Connection& connection, const std::function<bool()>& take) {
    if (take()) co_return true;
    asio::steady_timer woken(connection.socket.get_executor());
    auto ticket = std::make_shared<AdmissionWaiters::Ticket>();
    ticket->executor = connection.socket.get_executor();
    ticket->wake = [&woken] { woken.cancel(); };
    bool got = false;
    for (;;) {
        // Listed before it looks again: room made in between wakes it.
        connection.budgets.admission.enlist(ticket);
        got = take();
        if (got || connection.deadline.passed()) break;
        woken.expires_at(connection.deadline.due());
        co_await woken.async_wait(no_throw);
    }
    ticket->wake = nullptr;  // a wake already on its way finds nothing
    co_return got;
}

// A request's deadline runs from its first byte (for the first request, from the start of the
// connection, as the deadline it brings says) to its last; a keep-alive connection waits for the
// next one without a deadline.
void start_receiving(Connection& connection) {
    if (connection.deadline.due() == Deadline::Clock::time_point::max())
        connection.deadline.set(connection.timeouts.receive);
    connection.receiving = true;
    connection.tracked.set_idle(false);
}

void stop_receiving(Connection& connection) {
    connection.deadline.clear();
    connection.receiving = false;
}

std::string_view buffered(const Connection& connection) {
    const auto data = connection.buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// Reads at most `limit` more bytes into the buffer; false at the end of the stream, on an error,
// and once the deadline has passed.
asio::awaitable<bool> read_more(Connection& connection, std::size_t limit) {
    if (connection.deadline.passed()) co_return false;
    auto [ec, count] = co_await connection.socket.async_read_some(connection.buffer.prepare(limit), no_throw);
    connection.buffer.commit(count);
    connection.drained = count < limit;
    co_return !ec && !connection.deadline.passed();
}

// A peer that does not take an answer within the send timeout loses its connection. The deadline
// of a request under way comes back after the write: a 100 Continue is sent mid-request.
asio::awaitable<bool> write_all(Connection& connection, std::string_view bytes, std::string_view more = {},
                                ThenEnd then_end = ThenEnd::no) {
    if (connection.deadline.passed()) co_return false;  // the request came too late: no answer
    const auto request_due = connection.deadline.due();
    connection.deadline.set(connection.timeouts.send);
    const bool written =
        co_await write_socket(connection.socket, bytes, more, then_end) && !connection.deadline.passed();
    connection.deadline.set_at(request_due);
    co_return written;
}

asio::awaitable<void> drain_input(Connection& connection) {
    std::size_t drained = 0;
    while (drained < LINGER_BYTES) {
        connection.buffer.clear();
        if (!co_await read_more(connection, READ_CHUNK)) break;
        drained += connection.buffer.size();
    }
}

asio::awaitable<void> close_gracefully(Connection& connection) {
    using namespace asio::experimental::awaitable_operators;
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(connection.socket.get_executor(), LINGER_TIME);
    co_await (drain_input(connection) || deadline.async_wait(no_throw));
    connection.socket.close(ignored);
}

// A close with input unread makes the system reset the connection, which can take the answer from
// a client that has not read it yet; lingering guards against that. A client whose request was
// read whole by a read that took all the socket had is closed at once, as nginx judges it.
bool more_input_may_come(const Connection& connection) {
    return connection.buffer.size() > 0 || !connection.drained;
}

// Clients may send blank lines between requests (RFC 7230 section 3.5); they are not part of a head.
void skip_blank_lines(Connection& connection) {
    for (;;) {
        const std::string_view data = buffered(connection);
        if (data.starts_with("\r\n")) {
            connection.buffer.consume(2);
        } else if (data.starts_with("\n")) {
            connection.buffer.consume(1);
        } else {
            return;
        }
    }
}

enum class HeadOutcome { ready, malformed, target_too_long, too_large };

// Feeds the parser what the buffer holds of the head; nothing when it needs more input.
std::optional<HeadOutcome> take_buffered_head(Connection& connection, Http1RequestParser& parser,
                                              std::size_t& head_bytes) {
    for (;;) {
        if (!connection.receiving && connection.buffer.size() > 0) start_receiving(connection);
        if (head_bytes == 0) skip_blank_lines(connection);
        // A lone CR may be the first half of a blank line.
        if (connection.buffer.size() == 0 || (head_bytes == 0 && buffered(connection) == "\r")) return {};
        beast::error_code ec;
        const std::size_t used = parser.put(connection.buffer.data(), ec);
        connection.buffer.consume(used);
        head_bytes += used;
        if (ec && ec != http::error::need_more) {
            return parser.target_too_long() ? HeadOutcome::target_too_long : HeadOutcome::malformed;
        }
        if (parser.is_header_done())
            return head_bytes > MAX_REQUEST_HEAD ? HeadOutcome::too_large : HeadOutcome::ready;
        if (ec || used == 0) return {};
    }
}

enum class BodyOutcome { complete, too_large, malformed, truncated };

// Feeds the rest of the request to the parser, which keeps or skips the body as it was told.
asio::awaitable<BodyOutcome> read_body(Connection& connection, Http1RequestParser& parser) {
    parser.eager(true);
    for (;;) {
        if (parser.is_done()) co_return BodyOutcome::complete;
        if (connection.buffer.size() > 0) {
            beast::error_code ec;
            const std::size_t used = parser.put(connection.buffer.data(), ec);
            connection.buffer.consume(used);
            if (ec && ec != http::error::need_more) {
                co_return parser.body_too_large() ? BodyOutcome::too_large : BodyOutcome::malformed;
            }
            if (!ec && used > 0) continue;
        }
        // What the parser leaves unconsumed is one chunk-size line or the trailer section, which it
        // only takes whole; without a bound a client could grow it for ever.
        if (connection.buffer.size() > MAX_REQUEST_HEAD) co_return BodyOutcome::malformed;
        if (!co_await read_more(connection, READ_CHUNK)) co_return BodyOutcome::truncated;
    }
}

struct Answer {
    Response response;
    bool keep_alive = true;
};

// Nothing but a possible 100 Continue is written before the body has been read whole.
asio::awaitable<Answer> answer_with_body(Connection& connection, Http1RequestParser& parser,
                                         const Routes& routes, const ReadBody& wanted) {
    if (const auto declared = parser.content_length(); declared && *declared > wanted.limit) {
        co_return Answer{wanted.too_large, false};
    }
    // The body counts against the process's budget while it is kept, from before it is asked for;
    // one that finds no room waits, and its bytes wait in the client's socket.
    BudgetHold body_hold(connection.bodies, connection.budgets.bodies);
    const std::size_t body_size = parser.content_length().value_or(wanted.limit);
    if (!co_await wait_for_room(connection, [&] { return body_hold.try_grow(body_size); }))
        co_return Answer{Response{}, false};  // not whole in time: no answer
    // A failed write shows up in the body read that follows.
    if (parser.expects_continue() && !parser.is_done()) co_await write_all(connection, CONTINUE_RESPONSE);
    parser.collect_body(wanted.limit);
    switch (co_await read_body(connection, parser)) {
        case BodyOutcome::complete:
            stop_receiving(connection);  // whole in time: the route's work has no deadline
            break;
        case BodyOutcome::too_large:
            co_return Answer{wanted.too_large, false};
        case BodyOutcome::malformed:
            co_return Answer{wanted.read_failed("invalid chunked encoding"), false};
        case BodyOutcome::truncated:
            co_return Answer{wanted.read_failed("connection closed before the body was complete"), false};
    }
    BodyStep step = routes.route_body(parser.head(), parser.take_body());
    const auto let_body_go = [&] {
        body_hold.release_all();
        connection.budgets.released(connection.budgets.bodies);
    };
    if (const auto* work = std::get_if<BlockingWork>(&step)) {
        // What the work holds counts against the process's budget until it is done. The body's
        // share goes only once the work has room, so that what waits for it is bounded too.
        BudgetHold work_hold(connection.work, connection.budgets.work);
        co_await wait_for_room(connection, [&] { return work_hold.try_grow(work->held_bytes); });
        let_body_go();
        Response response = co_await run_blocking(routes.blocking, *work);
        work_hold.release_all();
        connection.budgets.released(connection.budgets.work);
        co_return Answer{std::move(response), true};
    }
    let_body_go();
    co_return Answer{std::move(std::get<Response>(step)), true};
}

// The answer to a request whose route reads a body or waits, or whose body is still to come.
asio::awaitable<Answer> answer_request(Connection& connection, Http1RequestParser& parser,
                                       const Routes& routes, RouteStep step) {
    if (const auto* wanted = std::get_if<ReadBody>(&step))
        co_return co_await answer_with_body(connection, parser, routes, *wanted);
    Answer answer;
    if (const auto* work = std::get_if<BlockingWork>(&step)) {
        answer.response = co_await run_blocking(routes.blocking, *work);
    } else {
        answer.response = std::move(std::get<Response>(step));
    }
    if (!parser.is_done()) {
        if (parser.expects_continue()) {
            // The client holds its body back for a 100 Continue that this route never sends; whether it
            // sends the body anyway is its choice, so the connection cannot be parsed on.
            answer.keep_alive = false;
        } else {
            parser.skip_body();
            if (co_await read_body(connection, parser) == BodyOutcome::complete) {
                stop_receiving(connection);
            } else {
                answer.keep_alive = false;
            }
        }
    }
    co_return answer;
}

// The HTTP layer's own refusals of a broken head carry no body and no content type.
Response head_refusal(HeadOutcome outcome) {
    Response refusal{.status = 400, .content_type = {}, .body = {}};
    if (outcome == HeadOutcome::target_too_long) refusal.status = 414;
    if (outcome == HeadOutcome::too_large) refusal.status = 431;
    return refusal;
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, Deadline& deadline, beast::flat_buffer received,
                                  SharedRoutes routes, ConnectionTimeouts timeouts,
                                  ConnectionTracker::Entry* entry, bool received_drained) {
    Connection connection{.socket = std::move(socket),
                          .deadline = deadline,
                          .timeouts = timeouts,
                          .entry = entry,
                          .buffer = std::move(received)};
    connection.drained = received_drained;
    start_receiving(connection);

    for (;;) {
        Http1RequestParser parser;
        std::size_t head_bytes = 0;
        std::optional<HeadOutcome> head_outcome = take_buffered_head(connection, parser, head_bytes);
        while (!head_outcome) {
            // The rest of a head that the buffer did not hold whole, or a next request.
            const std::size_t held = head_bytes + connection.buffer.size();
            if (held > MAX_REQUEST_HEAD) {
                head_outcome = HeadOutcome::too_large;
                break;
            }
            // Waiting for a next request that has not begun: the connection may be shed.
            if (!connection.receiving) connection.tracked.set_idle(true);
            if (!co_await read_more(connection, std::min(READ_CHUNK, MAX_REQUEST_HEAD + 1 - held))) co_return;
            head_outcome = take_buffered_head(connection, parser, head_bytes);
        }
        const HeadOutcome outcome = *head_outcome;
        if (outcome != HeadOutcome::ready) {
            // A broken head leaves no way to find the next request: answer with an empty body and close.
            const Http1Framing framing{.connection = ConnectionField::close};
            co_await write_all(connection,
                               serialize_response(head_refusal(outcome), framing, http_date_now()));
            co_await close_gracefully(connection);
            co_return;
        }

        // A request that has arrived whole has no deadline while its route works.
        if (parser.is_done()) stop_receiving(connection);
        RouteStep step = routes->route_head(parser.head());
        Answer answer;
        if (auto* response = std::get_if<Response>(&step); response != nullptr && parser.is_done()) {
            answer.response = std::move(*response);
        } else {
            answer = co_await answer_request(connection, parser, *routes, std::move(step));
        }
        // One that did not arrive whole in time gets no answer.
        if (connection.deadline.passed()) co_return;
        stop_receiving(connection);
        const bool keep_alive = answer.keep_alive && parser.client_wants_keep_alive();
        Http1Framing framing{.http_version = parser.http_version(),
                             .omit_body = parser.head().method == "HEAD"};
        if (!keep_alive) {
            framing.connection = ConnectionField::close;
        } else if (parser.http_version() == 10) {
            framing.connection = ConnectionField::keep_alive;
        }
        const std::string head = serialize_head(answer.response, framing, http_date_now());
        const std::string_view body = framing.omit_body ? std::string_view() : answer.response.body_bytes();
        // The last answer of a connection leaves with its FIN: the close or the shutdown of
        // close_gracefully follows the write at once.
        if (!co_await write_all(connection, head, body, keep_alive ? ThenEnd::no : ThenEnd::yes)) co_return;
        if (!keep_alive) {
            if (!parser.is_done() || more_input_may_come(connection)) co_await close_gracefully(connection);
            co_return;
        }
    }
}

}  // namespace marrowfen::hub
