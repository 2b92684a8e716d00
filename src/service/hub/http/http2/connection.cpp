// The pump between the socket and the nghttp2 session: one coroutine reads and hands nghttp2 one
// frame at a time, one writes what nghttp2 has to send, and one waits for the next deadline.
#include "service/hub/http/http2/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "service/hub/http/http2/connection_state.hpp"

namespace marrowfen::hub {

namespace {

namespace asio = boost::asio;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t READ_CHUNK = 65536;
// Output nghttp2 may have ready beyond the write under way before reading stops; also the most
// one socket write carries.
constexpr std::size_t QUEUED_OUTPUT_LIMIT = 262144;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

Http2Connection::Http2Connection(asio::ip::tcp::socket socket, SharedRoutes routes, Http2Options options)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      routes_(std::move(routes)),
      on_read_paused_(std::move(options.on_read_paused)),
      send_timeout_(options.send_timeout),
      receive_timeout_(options.receive_timeout),
      budgets_(options.budgets != nullptr ? *options.budgets : http2_process_budgets()),
      wake_(executor_),
      read_wake_(executor_),
      deadline_(executor_, asio::steady_timer::time_point::max()),
      work_back_(executor_),
      admission_(std::make_shared<AdmissionWaiters::Ticket>()),
      tracked_(options.tracked, socket_) {
    admission_->executor = executor_;
    admission_->wake = [this] {
        admit_waiting();
        wake_writer();
    };
}

Http2Connection::~Http2Connection() {
    admission_->wake = nullptr;  // a wake already on its way finds nothing
    close_session();
}

asio::awaitable<void> Http2Connection::run(std::string received) {
    ++budgets_.connections;
    if (open_session()) {
        input_.resize(std::max(READ_CHUNK, received.size()));
        std::copy(received.begin(), received.end(), reinterpret_cast<char*>(input_.data()));
        input_end_ = received.size();
        try {
            using namespace asio::experimental::awaitable_operators;
            co_await (read_loop() && write_loop() && deadline_loop());
        } catch (const std::exception&) {
            // Ends this connection only, like any other failure of its own.
        }
    }
    close_now();
    close_session();
    answers_released();
    // Blocking work under way answers into this connection: its task waits for every answer, with
    // the socket already closed, so that nothing it started outlives it.
    while (blocking_out_ > 0) {
        work_back_.expires_at(asio::steady_timer::time_point::max());
        co_await work_back_.async_wait(as_tuple_awaitable);
    }
#ifdef __GLIBC__
    // glibc keeps freed memory for later, scattered between the blocks still in use. After a
    // connection that held much, or the last one, it goes back.
    const bool last = --budgets_.connections == 0;
    if (held_much_ || last) malloc_trim(0);
#else
    --budgets_.connections;
#endif
}

// Why the next frame must wait, if it must. Every reason ends without more input: blocking work
// finishes on its own, and queued output leaves as the peer reads (or the send timeout closes
// the connection).
std::optional<Http2ReadPause> Http2Connection::read_pause() {
    if (outstanding_routes_ >= HTTP2_ROUTE_TASK_CAP) return Http2ReadPause::route_tasks;
    // Routes answer at once, so a burst of requests makes output faster than any write: the
    // writer must take a full queue before more requests are read.
    if (gather_output() && queued_.size() >= QUEUED_OUTPUT_LIMIT) {
        wake_.cancel();
        return Http2ReadPause::unsent_output;
    }
    return std::nullopt;
}

// nghttp2 stops wanting input after a connection error, and once a GOAWAY has been sent or received
// and no stream is open. A peer's GOAWAY only says which of this side's streams it still takes, so
// what the peer sent after it (its own requests, often in the same segment) is still read.
bool Http2Connection::wants_input() const {
    return nghttp2_session_want_read(session_) != 0 || (peer_goaway_ && !goaway_out_);
}

asio::awaitable<void> Http2Connection::read_loop() {
    while (!closing_) {
        if (const auto pause = read_pause()) {
            processing_input_ = false;
            if (on_read_paused_) on_read_paused_(*pause);
            read_wake_.expires_at(asio::steady_timer::time_point::max());
            co_await read_wake_.async_wait(as_tuple_awaitable);
            continue;
        }
        if (input_at_ == input_end_) {
            processing_input_ = false;
            // The GOAWAY of a connection error may have been taken from nghttp2 meanwhile: no read
            // is left pending for the close to end.
            if (nghttp2_session_want_read(session_) == 0) break;
            if (!write_in_progress_) wake_.cancel();  // what the input made goes out first
            awaiting_peer_ = true;
            update_idle();
            const auto [error, size] =
                co_await socket_.async_read_some(asio::buffer(input_.data(), READ_CHUNK), as_tuple_awaitable);
            awaiting_peer_ = false;
            update_idle();
            if (closing_) break;
            if (error) {
                peer_closed();
                break;
            }
            processing_input_ = true;
            input_at_ = 0;
            input_end_ = size;
            continue;
        }
        if (!wants_input()) break;
        // Answered streams close once nghttp2 hands over their last frame; at the cap that comes
        // first, so that only streams really held count against a new one.
        if (streams_.size() >= HTTP2_STREAM_CAP && !gather_output()) break;
        std::size_t size = frames_.piece(input_.data() + input_at_, input_end_ - input_at_);
        if (frames_.begun()) judge_frame(*frames_.begun());
        // nghttp2 takes no input once it wants none, and it wants none after a GOAWAY while no
        // stream is open. What the peer sent with its GOAWAY goes to nghttp2 in the same call,
        // each frame judged first, as a peer that reads its socket whole would have it.
        if (frames_.begun() && frames_.begun()->type == NGHTTP2_GOAWAY) {
            while (input_at_ + size < input_end_) {
                size += frames_.piece(input_.data() + input_at_ + size, input_end_ - input_at_ - size);
                if (frames_.begun()) judge_frame(*frames_.begun());
            }
        }
        if (nghttp2_session_mem_recv(session_, input_.data() + input_at_, size) < 0) {
            closing_ = true;  // nghttp2 gave up on the session
            break;
        }
        input_at_ += size;
    }
    processing_input_ = false;
    reading_ended_ = true;
    wake_.cancel();
}

// The peer's end of input, or a read error. Its requests that are whole are still answered; one
// whose head or body can no longer arrive is reset.
void Http2Connection::peer_closed() {
    for (Http2Stream& stream : streams_) {
        if (stream.remote_ended) continue;
        if (stream.phase == StreamPhase::receiving_head || stream.phase == StreamPhase::reading_body)
            reset_stream(stream.id, stream, NGHTTP2_CANCEL);
    }
}

// Done once nothing is left to write, no route is under way and no input can make more: reading
// has ended, or nghttp2 wants no more of it. Streams that wait for room in the answer budget count
// only while this connection's own answers can still drain; with input ended, answers that its peer's
// window holds back never will.
bool Http2Connection::finished() const {
    if (closing_ || send_failed_) return true;
    if (write_in_progress_ || !queued_.empty() || nghttp2_session_want_write(session_) != 0) return false;
    if (outstanding_routes_ > 0 || (!waiting_.empty() && unsent_answers_ == 0)) return false;
    return reading_ended_ || (nghttp2_session_want_read(session_) == 0 && input_at_ == input_end_);
}

// No stream open or waiting, no route under way and nothing to send: only the peer can make
// work, so closing the connection loses nothing.
bool Http2Connection::quiet() const {
    return session_ != nullptr && streams_.empty() && waiting_.empty() && outstanding_routes_ == 0 &&
           !write_in_progress_ && queued_.empty() && nghttp2_session_want_write(session_) == 0;
}

// Told again whenever reading or writing stops, which is when the answer can change.
void Http2Connection::update_idle() { tracked_.set_idle(awaiting_peer_ && quiet()); }

asio::awaitable<void> Http2Connection::write_loop() {
    for (;;) {
        const bool flushed = co_await flush();
        if (!flushed || finished()) break;
        update_idle();
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(as_tuple_awaitable);
    }
    close_now();
}

// Cancelled first: under Wine a close alone can leave an operation pending.
void Http2Connection::close_now() {
    closing_ = true;
    wake_reader();
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
}

// While the read loop works through its input, whatever it makes goes out before its next wait.
void Http2Connection::wake_writer() {
    if (!processing_input_) wake_.cancel();
}

// Moves what nghttp2 has ready into `queued_`, up to the limit; false once nghttp2 fails.
bool Http2Connection::gather_output() {
    while (!send_failed_ && queued_.size() < QUEUED_OUTPUT_LIMIT) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) send_failed_ = true;
        if (size <= 0) break;
        queued_.append(as_text(data, static_cast<std::size_t>(size)));
    }
    return !send_failed_;
}

// Writes everything nghttp2 has to send, including what is queued while a write is under way.
// Written piece by piece, so that a peer that reads slowly still counts as reading.
asio::awaitable<bool> Http2Connection::flush() {
    for (;;) {
        if (!gather_output()) co_return false;
        answers_released();  // nghttp2 took answer bytes, which may let others in
        admit_waiting();
        if (queued_.empty()) co_return true;
        sending_.swap(queued_);
        queued_.clear();
        write_in_progress_ = true;
        write_progress_ = Clock::now();
        output_pending();
        boost::system::error_code failed;
        for (std::size_t written = 0; !failed && written < sending_.size();) {
            const auto [error, size] = co_await socket_.async_write_some(
                asio::buffer(sending_.data() + written, sending_.size() - written), as_tuple_awaitable);
            failed = error;
            written += size;
            write_progress_ = Clock::now();
        }
        write_in_progress_ = false;
        sending_.clear();
        wake_reader();
        if (failed) co_return false;
    }
}

// Setting a deadline only notes its time; the timer is moved only when it would fire too late, and
// an idle connection has none running.
void Http2Connection::deadline_moved(Clock::time_point due) {
    if (due < deadline_.expiry()) deadline_.cancel();
}

// Something waits to be sent, a write for the peer to read or an answer's body for its window.
void Http2Connection::output_pending() {
    deadline_moved((write_in_progress_ ? write_progress_ : answer_progress_) + send_timeout_);
}

// Acts on every deadline that has passed, and gives the next one. The send timeout closes a
// connection whose peer has taken nothing of what waits; the receive timeout ends each request
// that is not whole in time.
Http2Connection::Clock::time_point Http2Connection::next_deadline(Clock::time_point now) {
    auto due = Clock::time_point::max();
    const auto send_due = [&](Clock::time_point progress) {
        if (now - progress >= send_timeout_) close_now();
        due = std::min(due, progress + send_timeout_);
    };
    if (write_in_progress_) send_due(write_progress_);
    if (unsent_answers_ > 0) send_due(answer_progress_);
    if (closing_) return Clock::time_point::max();
    end_unfinished_requests(now - receive_timeout_);
    if (closing_ || goaway_out_) return due;
    // Oldest first: the first unfinished stream is the next due.
    for (const Http2Stream& stream : streams_) {
        if (stream.remote_ended || stream.phase == StreamPhase::reset) continue;
        due = std::min(due, stream.opened_at + receive_timeout_);
        break;
    }
    return due;
}

asio::awaitable<void> Http2Connection::deadline_loop() {
    while (!closing_) {
        const auto due = next_deadline(Clock::now());
        if (closing_) break;
        deadline_.expires_at(due);
        co_await deadline_.async_wait(as_tuple_awaitable);
    }
}

Http2Budgets& http2_process_budgets() {
    // Process-wide by design: what every connection holds together.
    static Http2Budgets budgets;
    return budgets;
}

asio::awaitable<void> serve_http2_observed(asio::ip::tcp::socket socket, std::string received,
                                           SharedRoutes routes, Http2Options options) {
    Http2Connection connection(std::move(socket), std::move(routes), std::move(options));
    co_await connection.run(std::move(received));
}

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string received, SharedRoutes routes,
                                  ConnectionTimeouts timeouts, ConnectionTracker::Entry* tracked) {
    Http2Options options;
    options.send_timeout = timeouts.send;
    options.receive_timeout = timeouts.receive;
    options.tracked = tracked;
    co_await serve_http2_observed(std::move(socket), std::move(received), std::move(routes),
                                  std::move(options));
}

}  // namespace marrowfen::hub
