// The streams of one connection: their table, their admission under the answer budget, the route
// steps that answer them, and the bodies they bring.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "service/hub/http/blocking_work.hpp"
#include "service/hub/http/date.hpp"
#include "service/hub/http/http2/connection_state.hpp"

namespace marrowfen::hub {

namespace {

// A connection that held this much hands its freed memory back to the system when it ends.
constexpr std::size_t TRIM_AFTER = 1048576;

// `name` is a literal in lower case, which nghttp2 takes as it is; it copies the value on submit.
// The casts only satisfy its C signature.
template <std::size_t N>
nghttp2_nv header_field(const char (&name)[N], std::string_view value) {
    return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name)),
            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), N - 1,
            value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

}  // namespace

// The stream's state is nghttp2's stream user data, from its first HEADERS to its close.
Http2Stream* Http2Connection::find_stream(std::int32_t stream_id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, stream_id));
}

// A stream of the session still running, or none.
Http2Stream* Http2Connection::live_stream(std::int32_t stream_id) {
    return session_ != nullptr ? find_stream(stream_id) : nullptr;
}

// A new request stream; none past the cap, which is refused (the peer may retry it).
Http2Stream* Http2Connection::open_stream(std::int32_t stream_id) {
    if (streams_.size() >= HTTP2_STREAM_CAP) {
        held_much_ = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
        wake_writer();
        return nullptr;
    }
    const auto now = Clock::now();
    Http2Stream& stream = streams_.emplace_back(stream_id, bodies_, budgets_.bodies, now);
    stream.place = std::prev(streams_.end());
    nghttp2_session_set_stream_user_data(session_, stream_id, &stream);
    deadline_moved(now + receive_timeout_);
    return &stream;
}

void Http2Connection::forget_stream(std::int32_t stream_id, Http2Stream& stream) {
    nghttp2_session_set_stream_user_data(session_, stream_id, nullptr);
    streams_.erase(stream.place);
    answers_released();
}

// Answer bytes this connection held are free again: connections that wait for room look again.
void Http2Connection::answers_released() {
    if (!budgets_.answers.exhausted()) budgets_.admission.wake_all();
}

// Every request not yet whole that began at or before `opened_before` is ended: a body that has
// not come resets its stream; an unfinished header block ends the connection, since the header
// compression state cannot go on without the rest of it.
void Http2Connection::end_unfinished_requests(Clock::time_point opened_before) {
    for (Http2Stream& stream : streams_) {
        if (stream.opened_at > opened_before) break;  // oldest first
        if (stream.remote_ended || stream.phase == StreamPhase::reset) continue;
        if (stream.phase == StreamPhase::receiving_head) {
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
            goaway_out_ = true;
            wake_writer();
            return;
        }
        reset_stream(stream.id, stream, NGHTTP2_CANCEL);
    }
}

// A connection that holds answers its peers have not taken asks for no new ones while the
// process holds more than its budget; one that holds none is always served.
bool Http2Connection::admits() const { return answers_.used() == 0 || !budgets_.answers.exhausted(); }

// A shared body is charged in full to each answer that holds it: what peers that do not read
// would hold if each had its own copy.
HeldAnswer Http2Connection::hold_answer(Response response) {
    HeldAnswer held{std::move(response), BudgetHold(answers_, budgets_.answers)};
    held.hold.grow(held.response.body_bytes().size());
    return held;
}

// The head is complete: ask the route table, whatever the body does meanwhile, or wait for the
// answer budget. A head that contradicts itself is malformed and goes no further.
void Http2Connection::head_complete(std::int32_t stream_id, Http2Stream& stream) {
    if (stream.head.host_contradicts_authority()) {
        reset_stream(stream_id, stream, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    if (waiting_.empty() && outstanding_routes_ < HTTP2_ROUTE_TASK_CAP && admits()) {
        start_routing(stream_id, stream);
        return;
    }
    wait_for_admission(stream_id, stream);
}

void Http2Connection::wait_for_admission(std::int32_t stream_id, Http2Stream& stream) {
    // A head may wait as long as other answers take to drain: it counts as an undecided body.
    if (stream.head_hold.bytes() == 0 && !stream.head_hold.try_grow(stream.head.kept_bytes())) {
        refuse(stream_id, stream);
        return;
    }
    stream.phase = StreamPhase::waiting;
    waiting_.insert(stream_id);
    admit_waiting();
}

// Routes the waiting streams, oldest first, as far as the budget and the task cap let it. A
// route answered here calls it again; that call leaves the rest to the loop under way. Held back
// by the process's budget, the connection waits to be told of room: room made before it was
// listed would tell no one, so it looks once more after.
void Http2Connection::admit_waiting() {
    if (admitting_) return;
    admitting_ = true;
    for (;;) {
        while (!waiting_.empty() && outstanding_routes_ < HTTP2_ROUTE_TASK_CAP && admits()) {
            const std::int32_t stream_id = *waiting_.begin();
            waiting_.erase(waiting_.begin());
            Http2Stream* stream = live_stream(stream_id);
            if (stream != nullptr && stream->phase == StreamPhase::waiting) start_routing(stream_id, *stream);
        }
        if (waiting_.empty() || outstanding_routes_ >= HTTP2_ROUTE_TASK_CAP || admits()) break;
        budgets_.admission.enlist(admission_);
        if (!admits()) break;
    }
    admitting_ = false;
}

// Routes answer at once (only their BlockingWork waits, and it runs elsewhere), so they are
// asked here on the connection's executor, without a trip to another thread and back.
void Http2Connection::start_routing(std::int32_t stream_id, Http2Stream& stream) {
    stream.phase = StreamPhase::routing;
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

void Http2Connection::on_route_step(std::int32_t stream_id, HeldStep step) {
    Http2Stream* stream = live_stream(stream_id);
    // A stream this side has reset was refused before anything was done for it.
    if (stream != nullptr && stream->phase == StreamPhase::reset) {
        if (auto* held = std::get_if<HeldAnswer>(&step)) drop_answer(*held);
        route_task_done();
        return;
    }
    if (auto* work = std::get_if<BlockingWork>(&step)) {
        // Runs also when the stream is gone meanwhile: the request was received whole.
        if (stream != nullptr) stream->phase = StreamPhase::finishing;
        run_blocking(stream_id, std::move(*work));
        return;
    }
    route_task_done();
    if (auto* held = std::get_if<HeldAnswer>(&step)) {
        if (stream != nullptr) {
            answer(stream_id, *stream, std::move(*held));
        } else {
            drop_answer(*held);
        }
        return;
    }
    if (stream == nullptr) return;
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
    stream->phase = StreamPhase::reading_body;
    if (stream->remote_ended) finish_body(stream_id, *stream);
}

// The body and its share of the budgets go to the route; both are released when it is done.
void Http2Connection::finish_body(std::int32_t stream_id, Http2Stream& stream) {
    stream.phase = StreamPhase::finishing;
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

// Work that waits runs on the routes' blocking executor, and its answer comes back on the
// connection's. The connection's task waits for that answer before the connection goes (run),
// so the answer always finds it; the answer is charged to the budgets only once it is back.
void Http2Connection::run_blocking(std::int32_t stream_id, BlockingWork work) {
    ++blocking_out_;
    post_blocking(routes_->blocking, std::move(work),
                  [this, stream_id, executor = executor_](Response response) mutable {
                      boost::asio::post(executor,
                                        [this, stream_id, response = std::move(response)]() mutable {
                                            --blocking_out_;
                                            on_body_response(stream_id, hold_answer(std::move(response)));
                                            if (blocking_out_ == 0) work_back_.cancel();
                                        });
                  });
}

void Http2Connection::on_body_response(std::int32_t stream_id, HeldAnswer held) {
    route_task_done();
    Http2Stream* stream = live_stream(stream_id);
    if (stream != nullptr && stream->phase != StreamPhase::reset) {
        answer(stream_id, *stream, std::move(held));
    } else {
        drop_answer(held);
    }
}

// An answer that no stream takes: its bytes are free again at once.
void Http2Connection::drop_answer(HeldAnswer& held) {
    held.hold.release_all();
    answers_released();
}

void Http2Connection::route_task_done() {
    --outstanding_routes_;
    wake_reader();
    admit_waiting();
    wake_writer();  // the last route under way may be what the connection's end waits for
}

void Http2Connection::drop_head(Http2Stream& stream) {
    stream.head = Http2RequestHead{};
    stream.head_hold.release_all();
}

void Http2Connection::drop_body(Http2Stream& stream) {
    std::string().swap(stream.body);
    stream.body_hold.release_all();
}

// Keeps body bytes for a route that may read them, up to the stream's limit and as far as the
// body budgets have room. The body grows by doubling, into a string of just the size charged.
void Http2Connection::keep_body(std::int32_t stream_id, Http2Stream& stream, std::string_view chunk) {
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
void Http2Connection::reset_stream(std::int32_t stream_id, Http2Stream& stream, std::uint32_t error_code) {
    drop_body(stream);
    stream.phase = StreamPhase::reset;
    drop_head(stream);
    waiting_.erase(stream_id);
    if (!stream.response_bytes().empty() && stream.response_sent < stream.response_bytes().size()) {
        std::string().swap(stream.response_body);
        stream.response_shared.reset();
        stream.response_sent = 0;
        stream.response_hold.release_all();
        --unsent_answers_;
        answers_released();
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
    wake_writer();
}

// RFC 9113 lets a server refuse any stream it has done nothing for; the peer may retry it.
void Http2Connection::refuse(std::int32_t stream_id, Http2Stream& stream) {
    reset_stream(stream_id, stream, NGHTTP2_REFUSED_STREAM);
}

void Http2Connection::answer(std::int32_t stream_id, Http2Stream& stream, HeldAnswer held) {
    // A response to HEAD carries the length of the body it would have, but not the body.
    const bool head_request = stream.head.is_head_request();
    drop_body(stream);
    stream.phase = StreamPhase::answered;
    Response& response = held.response;
    const std::string status = std::to_string(response.status);
    const std::string length = std::to_string(response.body_bytes().size());
    const HttpDate date = http_date_now();
    std::array<nghttp2_nv, 4> fields{};
    std::size_t count = 0;
    fields[count++] = header_field(":status", status);
    if (!response.content_type.empty()) fields[count++] = header_field("content-type", response.content_type);
    fields[count++] = header_field("content-length", length);
    fields[count++] = header_field("date", date);
    nghttp2_data_provider body_source{};
    body_source.read_callback = http2_read_response_body;
    const bool send_body = !response.body_bytes().empty() && !head_request;
    if (send_body) {
        stream.response_body = std::move(response.body);
        stream.response_shared = std::move(response.shared_body);
        stream.response_hold = std::move(held.hold);
        if (unsent_answers_++ == 0) {
            answer_progress_ = Clock::now();
            output_pending();
        }
        if (answers_.used() >= TRIM_AFTER) held_much_ = true;
    } else {
        drop_answer(held);  // a HEAD request's body, or none
    }
    // The stream may stay open until the peer ends its side; the head is no longer needed.
    drop_head(stream);
    if (nghttp2_submit_response(session_, stream_id, fields.data(), count,
                                send_body ? &body_source : nullptr) != 0) {
        reset_stream(stream_id, stream, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    wake_writer();
}

}  // namespace marrowfen::hub
