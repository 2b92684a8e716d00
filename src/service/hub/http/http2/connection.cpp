#include "service/hub/http/http2/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include "service/hub/http/blocking_work.hpp"
#include "service/hub/http/date.hpp"
#include "service/hub/http/http2/budget.hpp"
#include "service/hub/http/http2/connection_internal.hpp"
#include "service/hub/http/http2/frame_cutter.hpp"
#include "service/hub/http/http2/peer_streams.hpp"
#include "service/hub/http/http2/request_head.hpp"

namespace marrowfen::hub {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Announced in the first SETTINGS frame. No stream limit is announced: nghttp2's own is unlimited.
constexpr std::uint32_t STREAM_WINDOW = 1048576;
constexpr std::int32_t CONNECTION_WINDOW = 1048576;
constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
constexpr std::uint32_t MAX_HEADER_LIST_SIZE = HTTP2_MAX_HEADER_LIST_SIZE;
// What RFC 9113 adds to each field's name and value when it sizes a header list.
constexpr std::size_t FIELD_OVERHEAD = 32;

constexpr std::size_t READ_CHUNK = 65536;
// Output nghttp2 may have ready beyond the write under way before reading stops; also the most
// one socket write carries.
constexpr std::size_t QUEUED_OUTPUT_LIMIT = 262144;
// How often streams that wait for the answer budget look again: the connections whose answers
// drain do not wake the others.
constexpr auto ADMISSION_RETRY = std::chrono::milliseconds(20);
// A connection that held this much hands its freed memory back to the system when it ends.
constexpr std::size_t TRIM_AFTER = 1048576;

enum class StreamPhase {
    receiving_head,  // HEADERS (with its CONTINUATIONs) not complete yet
    waiting,         // the head is complete; its route is asked once the answer budget lets it
    routing,         // route_head runs
    reading_body,    // the start route wants the whole body
    finishing,       // route_body or blocking work runs
    answered,        // response submitted; body bytes still arriving are dropped
    reset,           // reset by this side; nothing more is done for it
};

// An answer with its body's bytes charged to the answer budgets, from the moment it exists.
struct HeldAnswer {
    Response response;
    BudgetHold hold;
};

using HeldStep = std::variant<HeldAnswer, ReadBody, BlockingWork>;

struct Http2Stream {
    Http2Stream(ByteBudget& connection_bodies, ByteBudget& process_bodies)
        : head_hold(connection_bodies, process_bodies), body_hold(connection_bodies, process_bodies) {}

    Http2RequestHead head;
    BudgetHold head_hold;  // the head's kept bytes, while it waits for its route
    StreamPhase phase = StreamPhase::receiving_head;
    bool remote_ended = false;
    bool body_too_large = false;
    bool body_refused = false;                // the body budgets had no room for it
    std::size_t field_block_size = 0;         // of the field block being received, as RFC 9113 counts it
    std::size_t body_limit = MAX_BODY_LIMIT;  // until the route says how much it reads
    Response too_large;                       // the route's answer to a body over its limit
    std::string body;
    BudgetHold body_hold;  // the body's capacity
    // The answer's body, its own or shared with other answers; let go once nghttp2 has taken it all.
    std::string response_body;
    std::shared_ptr<const std::string> response_shared;
    std::size_t response_sent = 0;
    BudgetHold response_hold;                // what of the response body nghttp2 has not taken yet
    std::list<Http2Stream>::iterator place;  // in the connection's streams

    std::string_view response_bytes() const {
        return response_shared ? std::string_view(*response_shared) : std::string_view(response_body);
    }
};

// `name` is a literal in lower case, which nghttp2 takes as it is; it copies the value on submit.
// The casts only satisfy its C signature.
template <std::size_t N>
nghttp2_nv header_field(const char (&name)[N], std::string_view value) {
    return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name)),
            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), N - 1,
            value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One HTTP/2 connection. Everything that touches the nghttp2 session, the routes included, runs on
// the socket's executor, which runs one handler at a time; blocking work runs on the routes' own
// executor and hands its answer back through it. Streams are looked up by id, so an answer for a
// stream that has closed meanwhile finds nothing and is dropped.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(asio::ip::tcp::socket socket, SharedRoutes routes, Http2Options options)
        : socket_(std::move(socket)),
          executor_(socket_.get_executor()),
          routes_(std::move(routes)),
          on_read_paused_(std::move(options.on_read_paused)),
          send_timeout_(options.send_timeout),
          budgets_(options.budgets != nullptr ? *options.budgets : http2_process_budgets()),
          wake_(executor_),
          read_wake_(executor_),
          watch_(executor_),
          tracked_(options.tracked, socket_) {}

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    ~Http2Connection() { close_session(); }

    // Runs on the connection's executor until the connection ends.
    asio::awaitable<void> run(std::string received) {
        ++budgets_.connections;
        if (open_session()) {
            input_.resize(std::max(READ_CHUNK, received.size()));
            std::copy(received.begin(), received.end(), reinterpret_cast<char*>(input_.data()));
            input_end_ = received.size();
            using namespace asio::experimental::awaitable_operators;
            co_await (read_loop() && write_loop() && watch_loop());
        }
        close_session();
        boost::system::error_code ignored;
        socket_.close(ignored);
#ifdef __GLIBC__
        // glibc keeps freed memory for later, scattered between the blocks still in use. After a
        // connection that held much, or the last one, it goes back.
        const bool last = --budgets_.connections == 0;
        if (held_much_ || last) malloc_trim(0);
#else
        --budgets_.connections;
#endif
    }

private:
    static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
        // Without an announced stream limit nghttp2 would keep every closed stream for its priority
        // tree, so a long-lived connection would grow with each request it ever carried. What the
        // frames that still come on closed streams need of their history is kept in `peer_streams_`.
        nghttp2_option* options = nullptr;
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        nghttp2_option_set_no_closed_streams(options, 1);
        const int created = nghttp2_session_server_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) {
            session_ = nullptr;
            return false;
        }
        const std::array<nghttp2_settings_entry, 3> settings{{
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
            {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
        }};
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0 &&
               nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW) == 0;
    }

    // Everything the streams held goes with them, and with it their share of the budgets.
    void close_session() {
        if (session_ == nullptr) return;
        nghttp2_session_del(session_);
        session_ = nullptr;
        streams_.clear();
        waiting_.clear();
        unsent_answers_ = 0;
    }

    // False when nghttp2 gives up on the connection; a protocol error it answers with GOAWAY is
    // not that, it shows as want_read turning false.
    bool receive(const std::uint8_t* data, std::size_t size) {
        return size == 0 || nghttp2_session_mem_recv(session_, data, size) >= 0;
    }

    bool session_wants_io() const {
        return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
    }

    // Why the next frame must wait, if it must. Every reason ends without more input: blocking work
    // finishes on its own, and queued output leaves as the peer reads (or the send timeout closes
    // the connection).
    std::optional<Http2ReadPause> read_pause() {
        if (outstanding_routes_ >= HTTP2_ROUTE_TASK_CAP) return Http2ReadPause::route_tasks;
        // Routes answer at once, so a burst of requests makes output faster than any write: the
        // writer must take a full queue before more requests are read.
        if (gather_output() && queued_.size() >= QUEUED_OUTPUT_LIMIT) {
            wake_.cancel();
            return Http2ReadPause::unsent_output;
        }
        return std::nullopt;
    }

    // No stream open or waiting, no route under way and nothing to send: only the peer can make
    // work, so closing the connection loses nothing.
    bool quiet() const {
        return session_ != nullptr && streams_.empty() && waiting_.empty() && outstanding_routes_ == 0 &&
               !write_in_progress_ && queued_.empty() && nghttp2_session_want_write(session_) == 0;
    }

    // Told again whenever reading or writing stops, which is when the answer can change.
    void update_idle() { tracked_.set_idle(awaiting_peer_ && quiet()); }

    asio::awaitable<void> read_loop() {
        while (!reading_ended_ && !writing_ended_ && !send_failed_ &&
               nghttp2_session_want_read(session_) != 0) {
            if (const auto pause = read_pause()) {
                processing_input_ = false;
                if (on_read_paused_) on_read_paused_(*pause);
                read_wake_.expires_at(asio::steady_timer::time_point::max());
                co_await read_wake_.async_wait(as_tuple_awaitable);
                continue;
            }
            if (input_at_ == input_end_) {
                processing_input_ = false;
                send_ready_output();
                // The GOAWAY of a connection error may have been taken from nghttp2 since the loop's
                // test: no read is left pending for the close to end.
                if (nghttp2_session_want_read(session_) == 0) break;
                awaiting_peer_ = true;
                update_idle();
                const auto [error, size] = co_await socket_.async_read_some(
                    asio::buffer(input_.data(), READ_CHUNK), as_tuple_awaitable);
                awaiting_peer_ = false;
                update_idle();
                if (error) break;
                processing_input_ = true;
                input_at_ = 0;
                input_end_ = size;
                continue;
            }
            // Answered streams close once nghttp2 hands over their last frame; at the cap that comes
            // first, so that only streams really held count against a new one.
            if (streams_.size() >= HTTP2_STREAM_CAP && !gather_output()) break;
            const std::size_t size = frames_.piece(input_.data() + input_at_, input_end_ - input_at_);
            if (frames_.begun()) judge_frame(*frames_.begun());
            if (!receive(input_.data() + input_at_, size)) break;
            input_at_ += size;
        }
        processing_input_ = false;
        reading_ended_ = true;
        wake_writer();
    }

    // What the input read last made goes out before the next wait for input.
    void send_ready_output() {
        if (!write_in_progress_) wake_.cancel();  // else the writer takes it when its write is done
    }

    asio::awaitable<void> write_loop() {
        while (co_await flush() && !reading_ended_ && session_wants_io()) {
            update_idle();
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(as_tuple_awaitable);
        }
        writing_ended_ = true;
        wake_reader();  // ends a pause
        watch_.cancel();
        // Cancelled first, as in watch_loop: under Wine a close alone can leave an operation pending.
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);  // ends a read still waiting
    }

    // Lets waiting streams in as the answer budget allows, and closes the connection once its peer
    // has taken nothing for the send timeout.
    asio::awaitable<void> watch_loop() {
        while (!writing_ended_) {
            watch_short_ = !waiting_.empty();
            watch_.expires_after(watch_short_ ? Clock::duration(ADMISSION_RETRY) : send_timeout_ / 4);
            co_await watch_.async_wait(as_tuple_awaitable);
            if (writing_ended_) break;
            admit_waiting();
            if (send_stalled()) {
                // Cancelled first: under Wine a close alone leaves a write that waits for the peer pending.
                boost::system::error_code ignored;
                socket_.cancel(ignored);
                socket_.close(ignored);
                break;
            }
        }
    }

    // Something waits to be sent, an answer's body for the peer's window or a write for the peer
    // to read, and nothing of it has moved for the send timeout.
    bool send_stalled() const {
        const auto now = Clock::now();
        return (unsent_answers_ > 0 && now - answer_progress_ >= send_timeout_) ||
               (write_in_progress_ && now - write_progress_ >= send_timeout_);
    }

    // Moves what nghttp2 has ready into `queued_`, up to the limit; false once nghttp2 fails.
    bool gather_output() {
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
    asio::awaitable<bool> flush() {
        for (;;) {
            if (!gather_output()) co_return false;
            admit_waiting();
            if (queued_.empty()) co_return true;
            sending_.swap(queued_);
            queued_.clear();
            write_in_progress_ = true;
            write_progress_ = Clock::now();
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

    // While the read loop works through its input, whatever it makes goes out before its next wait.
    void wake_writer() {
        if (!processing_input_) wake_.cancel();
    }
    void wake_reader() { read_wake_.cancel(); }

    // The stream's state is nghttp2's stream user data, from its first HEADERS to its close.
    Http2Stream* find_stream(std::int32_t stream_id) {
        return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, stream_id));
    }

    void forget_stream(std::int32_t stream_id, Http2Stream& stream) {
        nghttp2_session_set_stream_user_data(session_, stream_id, nullptr);
        streams_.erase(stream.place);
    }

    // A stream of the session still running, or none.
    Http2Stream* live_stream(std::int32_t stream_id) {
        return session_ != nullptr ? find_stream(stream_id) : nullptr;
    }

    void set_phase(Http2Stream& stream, StreamPhase phase) { stream.phase = phase; }

    // nghttp2 answers frames on the streams it holds and on idle ones; of the rest it knows nothing,
    // since it keeps no closed streams, and would ignore every frame. Each DATA and HEADERS frame of
    // the peer's is judged here before nghttp2 reads it: an error is submitted first, and nghttp2
    // then skips the frame (after a connection error, all input), still decoding a field block.
    void judge_frame(const FrameHeader& frame) {
        const bool is_headers = frame.type == NGHTTP2_HEADERS;
        if (!is_headers && frame.type != NGHTTP2_DATA) return;
        if (frame.stream_id % 2 == 0) return;  // the connection's or this side's: nghttp2's to judge
        if (frame.stream_id > peer_streams_.highest()) {
            if (is_headers) peer_streams_.opened(frame.stream_id);
            return;
        }
        if (holds_open(frame.stream_id)) return;
        switch (peer_streams_.judge(is_headers, frame.stream_id)) {
            case LateFrame::pass:
                return;
            case LateFrame::stream_closed:
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame.stream_id,
                                          NGHTTP2_STREAM_CLOSED);
                return;
            case LateFrame::connection_stream_closed:
                nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
                return;
            case LateFrame::connection_protocol_error:
                nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
                return;
        }
    }

    // The stream is open or half-closed in nghttp2, which then answers its frames itself; an idle
    // stream (named by a PRIORITY frame) does not count.
    bool holds_open(std::int32_t stream_id) const {
        nghttp2_stream* stream = nghttp2_session_find_stream(session_, stream_id);
        if (stream == nullptr) return false;
        const nghttp2_stream_proto_state state = nghttp2_stream_get_state(stream);
        return state != NGHTTP2_STREAM_STATE_IDLE && state != NGHTTP2_STREAM_STATE_CLOSED;
    }

    // A connection that holds answers its peers have not taken asks for no new ones while the
    // process holds more than its budget; one that holds none is always served.
    bool admits() const { return answers_.used() == 0 || !budgets_.answers.exhausted(); }

    // A shared body is charged in full to each answer that holds it: what peers that do not read
    // would hold if each had its own copy.
    HeldAnswer hold_answer(Response response) {
        HeldAnswer held{std::move(response), BudgetHold(answers_, budgets_.answers)};
        held.hold.grow(held.response.body_bytes().size());
        return held;
    }

    // The head is complete: ask the route table on a worker, whatever the body does meanwhile, or
    // wait for the answer budget.
    void head_complete(std::int32_t stream_id, Http2Stream& stream) {
        if (waiting_.empty() && outstanding_routes_ < HTTP2_ROUTE_TASK_CAP && admits()) {
            start_routing(stream_id, stream);
            return;
        }
        wait_for_admission(stream_id, stream);
    }

    void wait_for_admission(std::int32_t stream_id, Http2Stream& stream) {
        // A head may wait as long as other answers take to drain: it counts as an undecided body.
        if (stream.head_hold.bytes() == 0 && !stream.head_hold.try_grow(stream.head.kept_bytes())) {
            refuse(stream_id, stream);
            return;
        }
        set_phase(stream, StreamPhase::waiting);
        waiting_.insert(stream_id);
        if (!watch_short_) watch_.cancel();  // to look again soon
        admit_waiting();
    }

    // Routes the waiting streams, oldest first, as far as the budget and the task cap let it. A
    // route answered here calls it again; that call leaves the rest to the loop under way.
    void admit_waiting() {
        if (admitting_) return;
        admitting_ = true;
        while (!waiting_.empty() && outstanding_routes_ < HTTP2_ROUTE_TASK_CAP && admits()) {
            const std::int32_t stream_id = *waiting_.begin();
            waiting_.erase(waiting_.begin());
            Http2Stream* stream = live_stream(stream_id);
            if (stream != nullptr && stream->phase == StreamPhase::waiting) start_routing(stream_id, *stream);
        }
        admitting_ = false;
    }

    // Routes answer at once (only their BlockingWork waits, and it runs elsewhere), so they are
    // asked here on the connection's executor, without a trip to another thread and back.
    void start_routing(std::int32_t stream_id, Http2Stream& stream) {
        set_phase(stream, StreamPhase::routing);
        ++outstanding_routes_;
        RouteStep step = routes_->route_head(stream.head.route_head());
        HeldStep held = std::visit(
            [&](auto& chosen) -> HeldStep {
                if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, Response>) {
                    return hold_answer(std::move(chosen));
                } else {
                    return std::move(chosen);
                }
            },
            step);
        on_route_step(stream_id, std::move(held));
    }

    void on_route_step(std::int32_t stream_id, HeldStep step) {
        Http2Stream* stream = live_stream(stream_id);
        // A stream this side has reset was refused before anything was done for it.
        if (stream != nullptr && stream->phase == StreamPhase::reset) {
            route_task_done();
            return;
        }
        if (auto* work = std::get_if<BlockingWork>(&step)) {
            // Runs also when the stream is gone meanwhile: the request was received whole.
            if (stream != nullptr) set_phase(*stream, StreamPhase::finishing);
            run_blocking(stream_id, std::move(*work));
            return;
        }
        route_task_done();
        if (stream == nullptr) return;
        if (auto* held = std::get_if<HeldAnswer>(&step)) {
            answer(stream_id, *stream, std::move(*held));
            return;
        }
        auto& wanted = std::get<ReadBody>(step);
        const auto declared = stream->head.declared_length();
        if (stream->body_too_large || stream->body.size() > wanted.limit ||
            (declared && *declared > wanted.limit)) {
            answer(stream_id, *stream, hold_answer(std::move(wanted.too_large)));
            return;
        }
        if (stream->body_refused) {
            refuse(stream_id, *stream);  // its body found no room, and the route wants it
            return;
        }
        stream->body_limit = wanted.limit;
        stream->too_large = std::move(wanted.too_large);
        set_phase(*stream, StreamPhase::reading_body);
        if (stream->remote_ended) finish_body(stream_id, *stream);
    }

    // The body and its share of the budgets go to the route; both are released when it is done.
    void finish_body(std::int32_t stream_id, Http2Stream& stream) {
        set_phase(stream, StreamPhase::finishing);
        ++outstanding_routes_;
        std::string body = std::move(stream.body);
        BudgetHold hold = std::move(stream.body_hold);
        BodyStep step = routes_->route_body(stream.head.route_head(), body);
        std::string().swap(body);
        hold.release_all();
        if (auto* work = std::get_if<BlockingWork>(&step)) {
            run_blocking(stream_id, std::move(*work));
            return;
        }
        on_body_response(stream_id, hold_answer(std::move(std::get<Response>(step))));
    }

    // Work that waits runs on the routes' blocking executor; its answer comes back on the connection's
    // executor. The reference to the connection goes back with it: were the blocking thread's the
    // last, the connection and its socket would end there, off the thread that serves them.
    void run_blocking(std::int32_t stream_id, BlockingWork work) {
        post_blocking(routes_->blocking, std::move(work),
                      [self = shared_from_this(), stream_id](Response response) mutable {
                          HeldAnswer held = self->hold_answer(std::move(response));
                          const asio::any_io_executor executor = self->executor_;
                          asio::post(executor,
                                     [self = std::move(self), stream_id, held = std::move(held)]() mutable {
                                         self->on_body_response(stream_id, std::move(held));
                                     });
                      });
    }

    void on_body_response(std::int32_t stream_id, HeldAnswer held) {
        route_task_done();
        Http2Stream* stream = live_stream(stream_id);
        if (stream != nullptr && stream->phase != StreamPhase::reset)
            answer(stream_id, *stream, std::move(held));
    }

    void route_task_done() {
        --outstanding_routes_;
        wake_reader();
        admit_waiting();
    }

    void drop_head(Http2Stream& stream) {
        stream.head = Http2RequestHead{};
        stream.head_hold.release_all();
    }

    void drop_body(Http2Stream& stream) {
        std::string().swap(stream.body);
        stream.body_hold.release_all();
    }

    // Keeps body bytes for a route that may read them, up to the stream's limit and as far as the
    // body budgets have room. The body grows by doubling, into a string of just the size charged.
    void keep_body(std::int32_t stream_id, Http2Stream& stream, std::string_view chunk) {
        if (stream.body_too_large || stream.body_refused) return;
        if (chunk.size() > stream.body_limit - stream.body.size()) {
            drop_body(stream);
            stream.body_too_large = true;
            return;
        }
        const std::size_t needed = stream.body.size() + chunk.size();
        if (needed > stream.body_hold.bytes()) {
            const std::size_t capacity =
                std::min(stream.body_limit, std::max(needed, 2 * stream.body_hold.bytes()));
            if (!stream.body_hold.try_grow(capacity - stream.body_hold.bytes())) {
                drop_body(stream);
                stream.body_refused = true;
                refuse(stream_id, stream);
                return;
            }
            std::string grown;
            grown.reserve(capacity);
            grown.append(stream.body);
            stream.body.swap(grown);
        }
        stream.body.append(chunk);
        if (bodies_.used() >= TRIM_AFTER) held_much_ = true;
    }

    // Nothing more is done for the stream, and what it held goes now.
    void reset_stream(std::int32_t stream_id, Http2Stream& stream, std::uint32_t error_code) {
        drop_body(stream);
        set_phase(stream, StreamPhase::reset);
        drop_head(stream);
        waiting_.erase(stream_id);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
        wake_writer();
    }

    // RFC 9113 lets a server refuse any stream it has done nothing for; the peer may retry it.
    void refuse(std::int32_t stream_id, Http2Stream& stream) {
        reset_stream(stream_id, stream, NGHTTP2_REFUSED_STREAM);
    }

    void answer(std::int32_t stream_id, Http2Stream& stream, HeldAnswer held) {
        // A response to HEAD carries the length of the body it would have, but not the body.
        const bool head_request = stream.head.is_head_request();
        drop_body(stream);
        set_phase(stream, StreamPhase::answered);
        Response& response = held.response;
        const std::string status = std::to_string(response.status);
        const std::string length = std::to_string(response.body_bytes().size());
        const HttpDate date = http_date_now();
        std::array<nghttp2_nv, 4> fields{};
        std::size_t count = 0;
        fields[count++] = header_field(":status", status);
        if (!response.content_type.empty())
            fields[count++] = header_field("content-type", response.content_type);
        fields[count++] = header_field("content-length", length);
        fields[count++] = header_field("date", date);
        nghttp2_data_provider body_source{};
        body_source.read_callback = read_response_body;
        const bool send_body = !response.body_bytes().empty() && !head_request;
        if (send_body) {
            stream.response_body = std::move(response.body);
            stream.response_shared = std::move(response.shared_body);
            stream.response_hold = std::move(held.hold);
            if (unsent_answers_++ == 0) answer_progress_ = Clock::now();
            if (answers_.used() >= TRIM_AFTER) held_much_ = true;
        }
        // A stream that can no longer take a response is reset or closed by nghttp2 itself.
        nghttp2_submit_response(session_, stream_id, fields.data(), count,
                                send_body ? &body_source : nullptr);
        // The stream may stay open until the peer ends its side; the head is no longer needed.
        drop_head(stream);
        wake_writer();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Http2Connection& connection = self(user_data);
        const std::int32_t stream_id = frame->hd.stream_id;
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            // Trailers are a field block of their own.
            if (Http2Stream* stream = connection.find_stream(stream_id)) stream->field_block_size = 0;
            return 0;
        }
        if (connection.streams_.size() >= HTTP2_STREAM_CAP) {
            connection.held_much_ = true;
            nghttp2_submit_rst_stream(connection.session_, NGHTTP2_FLAG_NONE, stream_id,
                                      NGHTTP2_REFUSED_STREAM);
            connection.wake_writer();
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // its fields are decoded, but not handed to us
        }
        Http2Stream& stream =
            connection.streams_.emplace_back(connection.bodies_, connection.budgets_.bodies);
        stream.place = std::prev(connection.streams_.end());
        nghttp2_session_set_stream_user_data(connection.session_, stream_id, &stream);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        // Repeated references to the dynamic table decode to far more than the block's size: past
        // the announced list size the stream is reset, and nghttp2 decodes the rest of the block
        // without handing it over.
        stream->field_block_size += name_size + value_size + FIELD_OVERHEAD;
        if (stream->field_block_size > HTTP2_MAX_HEADER_LIST_SIZE) {
            connection.reset_stream(frame->hd.stream_id, *stream, NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        // Trailers are not part of the request head.
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            stream->head.add_field(as_text(name, name_size), as_text(value, value_size));
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Http2Connection& connection = self(user_data);
        if (frame->hd.type == NGHTTP2_RST_STREAM) connection.peer_streams_.reset_by_peer(frame->hd.stream_id);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            connection.peer_streams_.ended_by_peer(frame->hd.stream_id);
        Http2Stream* stream = connection.find_stream(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && stream->phase == StreamPhase::receiving_head) {
            connection.head_complete(frame->hd.stream_id, *stream);
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            stream->remote_ended = true;
            if (stream->phase == StreamPhase::reading_body)
                connection.finish_body(frame->hd.stream_id, *stream);
        }
        return 0;
    }

    // nghttp2 acknowledges received DATA by itself (WINDOW_UPDATE), kept or dropped alike.
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t size, void* user_data) {
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(stream_id);
        if (stream == nullptr) return 0;
        if (stream->phase == StreamPhase::waiting || stream->phase == StreamPhase::routing ||
            stream->phase == StreamPhase::reading_body) {
            connection.keep_body(stream_id, *stream, as_text(data, size));
        }
        if (stream->phase == StreamPhase::reading_body && stream->body_too_large) {
            connection.answer(stream_id, *stream, connection.hold_answer(std::move(stream->too_large)));
        }
        return 0;
    }

    // Every RST_STREAM this side sends, nghttp2's own included.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            self(user_data).peer_streams_.reset_here(frame->hd.stream_id);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Http2Connection& connection = self(user_data);
        if (Http2Stream* stream = connection.find_stream(stream_id)) {
            if (!stream->response_bytes().empty()) --connection.unsent_answers_;
            connection.waiting_.erase(stream_id);
            connection.forget_stream(stream_id, *stream);
        }
        connection.admit_waiting();  // its answer may have been what held the others back
        return 0;
    }

    static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                                      std::size_t size, std::uint32_t* flags, nghttp2_data_source*,
                                      void* user_data) {
        Http2Connection& connection = self(user_data);
        Http2Stream* stream = connection.find_stream(stream_id);
        if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view rest = stream->response_bytes().substr(stream->response_sent);
        const std::size_t count = std::min(size, rest.size());
        rest.copy(reinterpret_cast<char*>(buffer), count);
        stream->response_sent += count;
        stream->response_hold.release(count);
        if (count > 0) connection.answer_progress_ = Clock::now();
        if (stream->response_sent == stream->response_bytes().size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            std::string().swap(stream->response_body);
            stream->response_shared.reset();
            stream->response_sent = 0;
            --connection.unsent_answers_;
        }
        return static_cast<ssize_t>(count);
    }

    asio::ip::tcp::socket socket_;
    const asio::any_io_executor executor_;
    const SharedRoutes routes_;
    const std::function<void(Http2ReadPause)> on_read_paused_;
    const Clock::duration send_timeout_;
    Http2Budgets& budgets_;
    // This connection's shares of the budgets; before the streams, whose holds refer to them.
    ByteBudget answers_;  // answers made and not yet taken by nghttp2; no limit of its own
    ByteBudget bodies_{HTTP2_CONNECTION_BODY_BUDGET};
    asio::steady_timer wake_;       // cancelled to wake the writer
    asio::steady_timer read_wake_;  // cancelled to end a read pause
    asio::steady_timer watch_;      // cancelled to end the watch, or to look again soon
    nghttp2_session* session_ = nullptr;
    std::list<Http2Stream> streams_;   // every stream with state of ours, in no order
    std::set<std::int32_t> waiting_;   // streams in the waiting phase, oldest first
    std::vector<std::uint8_t> input_;  // received bytes not yet given to nghttp2: [input_at_, input_end_)
    std::size_t input_at_ = 0;
    std::size_t input_end_ = 0;
    FrameCutter frames_;
    PeerStreams peer_streams_;
    std::size_t outstanding_routes_ = 0;
    std::size_t unsent_answers_ = 0;     // streams whose response body nghttp2 has not all taken
    Clock::time_point answer_progress_;  // when nghttp2 last took response body bytes
    Clock::time_point write_progress_;   // when the write under way began or last moved
    std::string sending_;                // the write under way
    std::string queued_;                 // output taken from nghttp2 for the next write
    bool write_in_progress_ = false;
    bool send_failed_ = false;
    bool reading_ended_ = false;
    bool writing_ended_ = false;
    bool watch_short_ = false;
    bool held_much_ = false;
    bool awaiting_peer_ = false;             // a read waits for the peer
    bool admitting_ = false;                 // admit_waiting is under way
    bool processing_input_ = false;          // the read loop works through what it read
    ConnectionTracker::Attachment tracked_;  // last: detaches first
};

}  // namespace

Http2Budgets& http2_process_budgets() {
    // Process-wide by design: what every connection holds together.
    static Http2Budgets budgets;
    return budgets;
}

boost::asio::awaitable<void> serve_http2_observed(boost::asio::ip::tcp::socket socket, std::string received,
                                                  SharedRoutes routes, Http2Options options) {
    auto connection =
        std::make_shared<Http2Connection>(std::move(socket), std::move(routes), std::move(options));
    co_await connection->run(std::move(received));
}

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         SharedRoutes routes, ConnectionTracker::Entry* tracked) {
    Http2Options options;
    options.tracked = tracked;
    co_await serve_http2_observed(std::move(socket), std::move(received), std::move(routes),
                                  std::move(options));
}

}  // namespace marrowfen::hub
