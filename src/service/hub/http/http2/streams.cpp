// The streams of one connection: their table and phases, their admission under the budgets, the
// route steps that respond to them, and the bodies they bring.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cassert>
#include <memory>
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
        trim_on_close_ = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
        wake_writer();
        return nullptr;
    }
    const auto now = Clock::now();
    Http2Stream& stream = streams_.emplace_back(stream_id, bodies_, budgets_.bodies, now);
    stream.place = std::prev(streams_.end());
    ++in_phase_[phase_index(stream.phase())];
    nghttp2_session_set_stream_user_data(session_, stream_id, &stream);
    deadline_.bring_forward(now + timeouts_.receive);
    return &stream;
}

// nghttp2 closed the stream.
void Http2Connection::forget_stream(Http2Stream& stream) {
    abandoned(stream);
    --in_phase_[phase_index(stream.phase())];
    if (stream.phase() == StreamPhase::waiting) waiting_.erase(stream.id);
    nghttp2_session_set_stream_user_data(session_, stream.id, nullptr);
    const bool held_response = !stream.response_bytes().empty();
    streams_.erase(stream.place);
    if (held_response) responses_released();
}

// The one place where a stream's phase changes: it keeps the counts and the waiting list.
void Http2Connection::set_phase(Http2Stream& stream, StreamPhase to) {
    assert(legal_move(stream.phase(), to));
    --in_phase_[phase_index(stream.phase())];
    ++in_phase_[phase_index(to)];
    if (stream.phase() == StreamPhase::waiting) waiting_.erase(stream.id);
    if (to == StreamPhase::waiting) waiting_.insert(stream.id);
    stream.phase_ = to;
}

// Response bytes or work this connection held are free again: connections that wait for room
// look again.
void Http2Connection::responses_released() { budgets_.released(budgets_.responses); }

void Http2Connection::work_released() { budgets_.released(budgets_.work); }

// A connection that holds responses its peers have not taken, or queued work, asks for no new
// ones while the process holds more than that budget; one that holds none is always served.
bool Http2Connection::admits() const {
    return (responses_.used() == 0 || !budgets_.responses.exhausted()) &&
           (work_.used() == 0 || !budgets_.work.exhausted());
}

// A shared body is charged in full to each response that holds it: what peers that do not read
// would hold if each had its own copy.
HeldResponse Http2Connection::hold_response(Response response) {
    HeldResponse held{std::move(response), BudgetHold(responses_, budgets_.responses)};
    held.hold.grow(held.response.body_bytes().size());
    return held;
}

// The head is complete: ask the route table, whatever the body does meanwhile, or wait for the
// budgets. A head that contradicts itself is malformed and goes no further.
void Http2Connection::head_complete(Http2Stream& stream) {
    if (stream.head.host_contradicts_authority()) {
        reset_stream(stream, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    if (waiting_.empty() && work_out_ < HTTP2_WORK_CAP && admits()) {
        start_routing(stream);
        return;
    }
    wait_for_admission(stream);
}

void Http2Connection::wait_for_admission(Http2Stream& stream) {
    // A head may wait as long as others take to drain: it counts as an undecided body.
    if (stream.head_hold.bytes() == 0 && !stream.head_hold.try_grow(stream.head.kept_bytes())) {
        refuse(stream);
        return;
    }
    set_phase(stream, StreamPhase::waiting);
    admit_waiting();
}

// Routes the waiting streams, oldest first, as far as the budgets and the work cap let it. A
// route that responds here calls it again; that call leaves the rest to the loop under way. Held
// back by the process's budgets, the connection waits to be told of room: room made before it was
// listed would tell no one, so it looks once more after.
void Http2Connection::admit_waiting() {
    if (admitting_) return;
    admitting_ = true;
    for (;;) {
        while (!waiting_.empty() && work_out_ < HTTP2_WORK_CAP && admits()) {
            Http2Stream* stream = live_stream(*waiting_.begin());
            if (stream == nullptr) {
                waiting_.erase(waiting_.begin());
                continue;
            }
            start_routing(*stream);
        }
        if (waiting_.empty() || work_out_ >= HTTP2_WORK_CAP || admits()) break;
        budgets_.admission.enlist(admission_);
        if (!admits()) break;
    }
    admitting_ = false;
}

// Routes step at once (only their BlockingWork waits, and it runs elsewhere), so they are asked
// here on the connection's executor, without a trip to another thread and back.
void Http2Connection::start_routing(Http2Stream& stream) {
    set_phase(stream, StreamPhase::routing);
    RouteStep step = routes_->route_head(stream.head.route_head());
    HeldStep held = std::visit(
        [&](auto& chosen) -> HeldStep {
            if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, Response>) {
                return hold_response(std::move(chosen));
            } else {
                return std::move(chosen);
            }
        },
        step);
    on_route_step(stream, std::move(held));
}

void Http2Connection::on_route_step(Http2Stream& stream, HeldStep step) {
    if (auto* work = std::get_if<BlockingWork>(&step)) {
        set_phase(stream, StreamPhase::working);
        run_blocking(stream.id, std::move(*work));
        return;
    }
    if (auto* held = std::get_if<HeldResponse>(&step)) {
        respond(stream, std::move(*held));
        return;
    }
    auto& wanted = std::get<ReadBody>(step);
    const auto declared = stream.head.declared_length();
    if (stream.body_too_large || stream.body.size() > wanted.limit ||
        (declared && *declared > wanted.limit)) {
        respond(stream, hold_response(std::move(wanted.too_large)));
        return;
    }
    if (stream.body_refused) {
        refuse(stream);  // its body found no room, and the route wants it
        return;
    }
    stream.body_limit = wanted.limit;
    stream.too_large = std::move(wanted.too_large);
    set_phase(stream, StreamPhase::reading_body);
    if (stream.remote_ended) finish_body(stream);
}

// The body goes to the route, and its share of the budgets with it: what the route decoded from it
// is charged to the work budget until the work is done.
void Http2Connection::finish_body(Http2Stream& stream) {
    std::string body = std::move(stream.body);
    BudgetHold hold = std::move(stream.body_hold);
    BodyStep step = routes_->route_body(stream.head.route_head(), body);
    std::string().swap(body);
    hold.release_all();
    budgets_.released(budgets_.bodies);
    if (auto* work = std::get_if<BlockingWork>(&step)) {
        set_phase(stream, StreamPhase::working);
        run_blocking(stream.id, std::move(*work));
        return;
    }
    respond(stream, hold_response(std::move(std::get<Response>(step))));
}

// Work that waits runs on the routes' blocking executor, and its response comes back on the
// connection's. The connection's task waits for that response before the connection goes (run),
// so the response always finds it; it is charged to the budgets only once it is back. Until then
// the work's own bytes are charged to the work budget.
void Http2Connection::run_blocking(std::int32_t stream_id, BlockingWork work) {
    ++work_out_;
    auto hold = std::make_shared<BudgetHold>(work_, budgets_.work);
    hold->grow(work.held_bytes);
    post_blocking(routes_->blocking, std::move(work),
                  [this, stream_id, hold, executor = executor_](Response response) mutable {
                      boost::asio::post(executor, [this, stream_id, hold = std::move(hold),
                                                   response = std::move(response)]() mutable {
                          hold->release_all();
                          work_released();
                          --work_out_;
                          on_work_done(stream_id, hold_response(std::move(response)));
                          if (work_out_ == 0) write_.wake.cancel();
                      });
                  });
}

// Runs also when the stream is gone meanwhile: the request was received whole.
void Http2Connection::on_work_done(std::int32_t stream_id, HeldResponse held) {
    wake_reader();
    Http2Stream* stream = live_stream(stream_id);
    if (stream != nullptr && stream->phase() == StreamPhase::working) {
        respond(*stream, std::move(held));
    } else {
        drop_response(held);
    }
    admit_waiting();
    wake_writer();  // the last work under way may be what the connection's end waits for
}

// A response that no stream takes: its bytes are free again at once.
void Http2Connection::drop_response(HeldResponse& held) {
    held.hold.release_all();
    responses_released();
}

void Http2Connection::drop_head(Http2Stream& stream) {
    stream.head = Http2RequestHead{};
    stream.head_hold.release_all();
}

void Http2Connection::drop_body(Http2Stream& stream) {
    std::string().swap(stream.body);
    if (stream.body_hold.bytes() == 0) return;
    stream.body_hold.release_all();
    budgets_.released(budgets_.bodies);
}

// Keeps body bytes for a route that may read them, up to the stream's limit and as far as the
// body budgets have room. The body grows by doubling, into a string of just the size charged.
void Http2Connection::keep_body(Http2Stream& stream, std::string_view chunk) {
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
            refuse(stream);
            return;
        }
        std::string grown;
        grown.reserve(capacity);
        grown.append(stream.body);
        stream.body.swap(grown);
    }
    stream.body.append(chunk);
    if (bodies_.used() >= TRIM_AFTER) trim_on_close_ = true;
}

// Nothing more is done for the stream, and what it held goes now. A request it leaves unfinished
// still counts against the connection's progress.
void Http2Connection::reset_stream(Http2Stream& stream, std::uint32_t error_code) {
    if (stream.phase() == StreamPhase::reset) return;
    abandoned(stream);
    drop_body(stream);
    drop_head(stream);
    const bool held_response = stream.phase() == StreamPhase::responding;
    set_phase(stream, StreamPhase::reset);
    if (held_response) {
        std::string().swap(stream.response_body);
        stream.response_shared.reset();
        stream.response_sent = 0;
        stream.response_hold.release_all();
        responses_released();
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
    wake_writer();
}

// RFC 9113 lets a server refuse any stream it has done nothing for; the peer may retry it.
void Http2Connection::refuse(Http2Stream& stream) { reset_stream(stream, NGHTTP2_REFUSED_STREAM); }

void Http2Connection::respond(Http2Stream& stream, HeldResponse held) {
    // A response to HEAD carries the length of the body it would have, but not the body.
    const bool head_request = stream.head.is_head_request();
    drop_body(stream);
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
        stream.response_ready_at = Clock::now();
        deadline_.bring_forward(stream.response_ready_at + timeouts_.send);
        set_phase(stream, StreamPhase::responding);
        if (responses_.used() >= TRIM_AFTER) trim_on_close_ = true;
    } else {
        drop_response(held);  // a HEAD request's body, or none
        set_phase(stream, StreamPhase::responded);
    }
    // The stream may stay open until the peer ends its side; the head is no longer needed.
    drop_head(stream);
    if (nghttp2_submit_response(session_, stream.id, fields.data(), count,
                                send_body ? &body_source : nullptr) != 0) {
        reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    wake_writer();
}

// nghttp2 has taken the whole response body.
void Http2Connection::body_taken(Http2Stream& stream) {
    std::string().swap(stream.response_body);
    stream.response_shared.reset();
    stream.response_sent = 0;
    set_phase(stream, StreamPhase::responded);
}

// The last frame of a response went out. A request whose body still comes is not needed for it:
// unless it ends soon, RST_STREAM with NO_ERROR asks the peer to stop sending it (on_deadline).
void Http2Connection::response_sent(std::int32_t stream_id) {
    made_progress();
    Http2Stream* stream = find_stream(stream_id);
    if (stream == nullptr || stream->remote_ended || stream->phase() != StreamPhase::responded) return;
    stream->responded_early_at = Clock::now();
    deadline_.bring_forward(*stream->responded_early_at + HTTP2_BODY_AFTER_RESPONSE);
}

// What every path must have given back by the time the connection goes.
void Http2Connection::check_counts_at_close() const {
    assert(std::all_of(in_phase_.begin(), in_phase_.end(), [](std::size_t count) { return count == 0; }));
    assert(streams_.empty() && waiting_.empty());
    assert(work_out_ == 0);
    assert(responses_.used() == 0 && bodies_.used() == 0 && work_.used() == 0);
}

}  // namespace marrowfen::hub
