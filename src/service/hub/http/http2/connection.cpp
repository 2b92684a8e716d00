// The pump between the socket and the nghttp2 session: one coroutine reads and hands nghttp2 one
// frame at a time, one writes what nghttp2 has to send. Beside them, the connection's life and the
// deadlines that make it progress or go.
#include "service/hub/http/http2/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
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
      timeouts_(options.timeouts),
      budgets_(options.budgets != nullptr ? *options.budgets : process_budgets()),
      read_(executor_),
      write_(executor_),
      deadline_(executor_),
      deadline_watch_(deadline_, [this] { on_deadline(); }),
      stall_due_(options.first_request_due != Clock::time_point{} ? options.first_request_due
                                                                  : Clock::now() + timeouts_.receive),
      admission_(std::make_shared<AdmissionWaiters::Ticket>()),
      tracked_(options.tracked, socket_) {
    admission_->executor = executor_;
    admission_->wake = [this] {
        admit_waiting();
        wake_reader();
        wake_writer();
    };
    deadline_.set_at(stall_due_);
}

Http2Connection::~Http2Connection() {
    admission_->wake = nullptr;  // a wake already on its way finds nothing
    close_session();
    check_counts_at_close();
}

asio::awaitable<void> Http2Connection::run(std::string received) {
    ++budgets_.connections;
    if (open_session()) {
        read_.input.resize(std::max(READ_CHUNK, received.size()));
        std::copy(received.begin(), received.end(), reinterpret_cast<char*>(read_.input.data()));
        read_.end = received.size();
        try {
            using namespace asio::experimental::awaitable_operators;
            co_await (read_loop() && write_loop());
        } catch (const std::exception&) {
            // What one connection asked for did not fit (memory, say): it ends, the others go on,
            // and its work still comes back below. Counted, so that tests see it.
            ++budgets_.connections_failed;
        }
    }
    close_now();
    close_session();
    responses_released();
    // Blocking work under way responds into this connection: its task waits for every response,
    // with the socket already closed, so that nothing it started outlives it.
    while (work_out_ > 0) {
        write_.wake.expires_at(asio::steady_timer::time_point::max());
        co_await write_.wake.async_wait(as_tuple_awaitable);
    }
#ifdef __GLIBC__
    // glibc keeps freed memory for later, scattered between the blocks still in use. After a
    // connection that held much, or the last one, it goes back.
    const bool last = --budgets_.connections == 0;
    if (trim_on_close_ || last) malloc_trim(0);
#else
    --budgets_.connections;
#endif
}

void Http2Connection::advance(ConnectionLife to) { life_ = std::max(life_, to); }

// Why the next frame must wait, if it must. Every reason ends without more input: blocking work
// finishes on its own, the budgets drain as other peers read and other work ends, and queued
// output leaves as the peer reads (or the send timeout closes the connection).
std::optional<Http2ReadPause> Http2Connection::read_pause() {
    if (work_out_ >= HTTP2_WORK_CAP) return Http2ReadPause::work;
    // Streams wait for queued work to be done: more input would only bring more of them, and their
    // bodies, which could then find no room. The peer's bytes wait in its socket meanwhile. Not
    // while they also wait for this connection's responses to drain: that needs the peer's
    // WINDOW_UPDATEs read.
    const bool work_holds_back = work_.used() > 0 && budgets_.work.exhausted();
    const bool responses_hold_back = responses_.used() > 0 && budgets_.responses.exhausted();
    if (!waiting_.empty() && work_holds_back && !responses_hold_back) return Http2ReadPause::budgets;
    // Routes respond at once, so a burst of requests makes output faster than any write: the
    // writer must take a full queue before more requests are read.
    if (gather_output() && write_.queued.size() >= QUEUED_OUTPUT_LIMIT) {
        write_.wake.cancel();
        return Http2ReadPause::unsent_output;
    }
    return std::nullopt;
}

// nghttp2 stops wanting input after a connection error, and once a GOAWAY has been sent or received
// and no stream is open. A peer's GOAWAY only says which of this side's streams it still takes, so
// what the peer sent with it (its own requests, often in the same segment) is still read.
bool Http2Connection::wants_input() const {
    return nghttp2_session_want_read(session_) != 0 || life_ == ConnectionLife::peer_goaway;
}

asio::awaitable<void> Http2Connection::read_loop() {
    while (life_ < ConnectionLife::input_ended) {
        if (const auto pause = read_pause()) {
            read_.state = ReadState::paused;
            if (on_read_paused_) on_read_paused_(*pause);
            read_.wake.expires_at(asio::steady_timer::time_point::max());
            co_await read_.wake.async_wait(as_tuple_awaitable);
            read_.state = ReadState::working;
            continue;
        }
        if (read_.at == read_.end) {
            // The GOAWAY of a connection error may have been taken from nghttp2 meanwhile: no read
            // is left pending for the close to end.
            if (!wants_input()) break;
            if (write_.sending.empty()) write_.wake.cancel();  // what the input made goes out first
            read_.state = ReadState::awaiting_peer;
            update_idle();
            const auto [error, size] = co_await socket_.async_read_some(
                asio::buffer(read_.input.data(), READ_CHUNK), as_tuple_awaitable);
            read_.state = ReadState::working;
            update_idle();
            if (life_ == ConnectionLife::closing) break;
            if (error) {
                peer_closed();
                break;
            }
            read_.at = 0;
            read_.end = size;
            continue;
        }
        if (!wants_input()) break;
        // Streams that have responded close once nghttp2 hands over their last frame; at the cap
        // that comes first, so that only streams really held count against a new one.
        if (streams_.size() >= HTTP2_STREAM_CAP && !gather_output()) break;
        const std::uint8_t* at = read_.input.data() + read_.at;
        const std::size_t left = read_.end - read_.at;
        std::size_t size = read_.frames.piece(at, left);
        if (read_.frames.begun()) judge_frame(*read_.frames.begun());
        // nghttp2 takes no input once it wants none, and it wants none after a GOAWAY while no
        // stream is open. What the peer sent with its GOAWAY goes to nghttp2 in the same call,
        // each frame judged first, as a peer that reads its socket whole would have it.
        if (read_.frames.begun() && read_.frames.begun()->type == NGHTTP2_GOAWAY) {
            while (size < left) {
                size += read_.frames.piece(at + size, left - size);
                if (read_.frames.begun()) judge_frame(*read_.frames.begun());
            }
        }
        if (nghttp2_session_mem_recv(session_, at, size) < 0) {
            advance(ConnectionLife::closing);  // nghttp2 gave up on the session
            break;
        }
        read_.at += size;
        if (life_ == ConnectionLife::peer_goaway) reply_to_goaway();
    }
    read_.state = ReadState::ended;
    advance(ConnectionLife::input_ended);
    write_.wake.cancel();
}

// The peer's GOAWAY, with everything that came with it, has been read: this side says which of the
// peer's streams it takes, so that the peer knows what was done before the connection goes
// (RFC 9113, section 6.8).
void Http2Connection::reply_to_goaway() {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    advance(ConnectionLife::goaway_sent);
    wake_writer();
}

// A request missed its deadline: nghttp2 sends GOAWAY, takes nothing more and sends nothing after
// it, and the connection closes once that is written.
void Http2Connection::give_up(std::uint32_t error_code) {
    nghttp2_session_terminate_session(session_, error_code);
    advance(ConnectionLife::goaway_sent);
    wake_writer();
}

// The peer's end of input, or a read error. Its requests that are whole are still responded to;
// one whose head or body can no longer arrive is reset.
void Http2Connection::peer_closed() {
    for (Http2Stream& stream : streams_) {
        if (stream.remote_ended) continue;
        if (stream.phase() == StreamPhase::receiving_head || stream.phase() == StreamPhase::reading_body)
            reset_stream(stream, NGHTTP2_CANCEL);
    }
}

// Done once nothing is left to write and no input can make more. With nothing more to send or take
// after this side's GOAWAY, work under way can no longer be sent either. Otherwise the work must be
// back, and streams that wait for room in the budgets count while this connection's own responses
// can still drain; with input ended, responses that its peer's window holds back never will.
bool Http2Connection::finished() const {
    if (life_ == ConnectionLife::closing) return true;
    if (!write_.sending.empty() || !write_.queued.empty() || nghttp2_session_want_write(session_) != 0)
        return false;
    const bool session_done = nghttp2_session_want_read(session_) == 0 && read_.at == read_.end;
    if (session_done && life_ >= ConnectionLife::goaway_sent) return true;
    if (work_out_ > 0 || (!waiting_.empty() && in_phase(StreamPhase::responding) == 0)) return false;
    return life_ == ConnectionLife::input_ended || session_done;
}

// No stream open or waiting, no work under way and nothing to send: only the peer can make
// work, so closing the connection loses nothing.
bool Http2Connection::quiet() const {
    return session_ != nullptr && streams_.empty() && waiting_.empty() && work_out_ == 0 &&
           write_.sending.empty() && write_.queued.empty() && nghttp2_session_want_write(session_) == 0;
}

// Told again whenever reading or writing stops, which is when the answer can change. A connection
// that has made no request yet is never idle: it holds its place only until its first request's
// deadline.
void Http2Connection::update_idle() {
    tracked_.set_idle(read_.state == ReadState::awaiting_peer && life_ != ConnectionLife::starting &&
                      quiet());
}

asio::awaitable<void> Http2Connection::write_loop() {
    for (;;) {
        const bool flushed = co_await flush();
        if (!flushed || finished()) break;
        update_idle();
        write_.wake.expires_at(asio::steady_timer::time_point::max());
        co_await write_.wake.async_wait(as_tuple_awaitable);
    }
    close_now();
}

// Cancelled first: under Wine a close alone can leave an operation pending.
void Http2Connection::close_now() {
    advance(ConnectionLife::closing);
    wake_reader();
    deadline_.clear();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
}

// While the read loop works through its input, whatever it makes goes out before its next wait.
void Http2Connection::wake_writer() {
    if (read_.state != ReadState::working) write_.wake.cancel();
}

// Moves what nghttp2 has ready into the queue, up to the limit; false once nghttp2 fails.
bool Http2Connection::gather_output() {
    while (life_ != ConnectionLife::closing && write_.queued.size() < QUEUED_OUTPUT_LIMIT) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) advance(ConnectionLife::closing);
        if (size <= 0) break;
        write_.queued.append(as_text(data, static_cast<std::size_t>(size)));
    }
    return life_ != ConnectionLife::closing;
}

// Writes everything nghttp2 has to send, including what is queued while a write is under way. Each
// write must be taken whole within the send timeout of its start.
asio::awaitable<bool> Http2Connection::flush() {
    for (;;) {
        if (!gather_output()) co_return false;
        responses_released();  // nghttp2 took response bytes, which may let others in
        admit_waiting();
        if (write_.queued.empty()) co_return true;
        write_.sending.swap(write_.queued);
        write_.queued.clear();
        write_.began = Clock::now();
        deadline_.bring_forward(write_.began + timeouts_.send);
        boost::system::error_code failed;
        for (std::size_t written = 0; !failed && written < write_.sending.size();) {
            const auto [error, size] = co_await socket_.async_write_some(
                asio::buffer(write_.sending.data() + written, write_.sending.size() - written),
                as_tuple_awaitable);
            failed = error;
            written += size;
        }
        write_.sending.clear();
        wake_reader();
        if (failed) co_return false;
    }
}

// A request became whole, or a response was taken: the connection is making progress, and what
// stalled before counts no more.
void Http2Connection::made_progress() {
    advance(ConnectionLife::open);
    stall_due_ = Clock::time_point::max();
}

// A stream that goes while its request is unfinished keeps its deadline for the connection: a
// peer that resets each stream just before its deadline and opens the next makes no progress.
void Http2Connection::abandoned(const Http2Stream& stream) {
    if (!stream.unfinished()) return;
    stall_due_ = std::min(stall_due_, stream.opened_at + timeouts_.receive);
    deadline_.bring_forward(stall_due_);
}

// Acts on the deadlines that have passed and sets the next one. A write or a response that its peer
// has not taken whole in time closes the connection. A request that is not whole in time, or a
// stall that no request ended, ends it with GOAWAY: PROTOCOL_ERROR for a header block, which header
// compression cannot go on without, and NO_ERROR otherwise. A body that still comes a while after
// its complete response is asked to stop.
void Http2Connection::on_deadline() {
    if (life_ == ConnectionLife::closing) return;
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    const auto passed = [&](Clock::time_point due) {
        if (now >= due) return true;
        next = std::min(next, due);
        return false;
    };
    if (!write_.sending.empty() && passed(write_.began + timeouts_.send)) {
        close_now();
        return;
    }
    std::optional<std::uint32_t> give_up_with;
    bool any_unfinished = false;
    bool head_unfinished = false;  // a header block that header compression cannot go on without
    for (Http2Stream& stream : streams_) {
        if (stream.phase() == StreamPhase::responding && passed(stream.response_ready_at + timeouts_.send)) {
            close_now();
            return;
        }
        if (stream.phase() == StreamPhase::responded && !stream.remote_ended && stream.responded_early_at &&
            passed(*stream.responded_early_at + HTTP2_BODY_AFTER_RESPONSE)) {
            reset_stream(stream, NGHTTP2_NO_ERROR);
            continue;
        }
        if (!stream.unfinished()) continue;
        any_unfinished = true;
        head_unfinished = head_unfinished || stream.phase() == StreamPhase::receiving_head;
        if (give_up_with || !passed(stream.opened_at + timeouts_.receive)) continue;
        give_up_with =
            stream.phase() == StreamPhase::receiving_head ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_NO_ERROR;
    }
    if (!give_up_with && stall_due_ != Clock::time_point::max() && passed(stall_due_)) {
        if (life_ == ConnectionLife::starting || any_unfinished) {
            give_up_with = head_unfinished ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_NO_ERROR;
        } else {
            stall_due_ = Clock::time_point::max();  // nothing stalls now: the connection went idle
        }
    }
    if (give_up_with) {
        give_up(*give_up_with);
        // Only writes are left to watch: the one under way, and the GOAWAY's, which flush brings
        // forward.
        next = write_.sending.empty() ? Clock::time_point::max() : write_.began + timeouts_.send;
    }
    deadline_.set_at(next);
}

asio::awaitable<void> serve_http2_with(asio::ip::tcp::socket socket, std::string received,
                                       SharedRoutes routes, Http2Options options) {
    Http2Connection connection(std::move(socket), std::move(routes), std::move(options));
    co_await connection.run(std::move(received));
}

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string received, SharedRoutes routes,
                                  ConnectionTimeouts timeouts, ConnectionTracker::Entry* tracked,
                                  std::chrono::steady_clock::time_point first_request_due) {
    Http2Options options;
    options.timeouts = timeouts;
    options.first_request_due = first_request_due;
    options.tracked = tracked;
    co_await serve_http2_with(std::move(socket), std::move(received), std::move(routes), std::move(options));
}

}  // namespace marrowfen::hub
