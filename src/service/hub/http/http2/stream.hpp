#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/http/budget.hpp"
#include "service/hub/http/http2/request_head.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

enum class StreamPhase : std::uint8_t {
    receiving_head,  // HEADERS (with its CONTINUATIONs) not complete yet
    waiting,         // the head is complete; its route is asked once the budgets let it
    routing,         // route_head runs
    reading_body,    // the start route wants the whole body
    working,         // blocking work runs for it
    responding,      // response submitted; nghttp2 has not taken all of its body yet
    responded,       // nghttp2 has taken the whole response; body bytes still arriving are dropped
    reset,           // reset by this side; nothing more is done for it
};

inline constexpr std::size_t STREAM_PHASE_COUNT = 8;

constexpr std::size_t phase_index(StreamPhase phase) { return static_cast<std::size_t>(phase); }

// The moves a stream makes; any other is a fault of ours. Every phase may also end, when nghttp2
// closes the stream.
constexpr bool legal_move(StreamPhase from, StreamPhase to) {
    using enum StreamPhase;
    if (to == reset) return from != reset;
    switch (from) {
        case receiving_head:
            return to == waiting || to == routing;
        case waiting:
            return to == routing;
        case routing:
            return to == reading_body || to == working || to == responding || to == responded;
        case reading_body:
            return to == working || to == responding || to == responded;
        case working:
            return to == responding || to == responded;
        case responding:
            return to == responded;
        case responded:
        case reset:
            return false;
    }
    return false;
}

// A response with its body's bytes charged to the response budgets, from the moment it exists.
struct HeldResponse {
    Response response;
    BudgetHold hold;
};

using HeldStep = std::variant<HeldResponse, ReadBody, BlockingWork>;

// What one connection keeps of one of its peer's streams, from its first HEADERS frame to its close.
// Its phase changes only through the connection, which counts the streams in each phase.
class Http2Stream {
public:
    using Clock = std::chrono::steady_clock;

    Http2Stream(std::int32_t stream_id, ByteBudget& connection_bodies, ByteBudget& process_bodies,
                Clock::time_point opened)
        : id(stream_id),
          head_hold(connection_bodies, process_bodies),
          body_hold(connection_bodies, process_bodies),
          opened_at(opened) {}

    StreamPhase phase() const { return phase_; }

    // The request is not whole yet, and the route's work waits for it (or nothing is asked yet):
    // the receive timeout runs from opened_at.
    bool unfinished() const {
        switch (phase_) {
            case StreamPhase::receiving_head:
                return true;
            case StreamPhase::waiting:
            case StreamPhase::routing:
            case StreamPhase::reading_body:
                return !remote_ended;
            default:
                return false;
        }
    }

    std::string_view response_bytes() const {
        return response_shared ? std::string_view(*response_shared) : std::string_view(response_body);
    }

    const std::int32_t id;
    Http2RequestHead head;
    BudgetHold head_hold;  // the head's kept bytes, while it waits for its route
    bool remote_ended = false;
    bool body_too_large = false;
    bool body_refused = false;                // the body budgets had no room for it
    std::size_t field_block_size = 0;         // of the field block being received, as RFC 9113 counts it
    std::size_t body_limit = MAX_BODY_LIMIT;  // until the route says how much it reads
    Response too_large;                       // the route's response to a body over its limit
    std::string body;
    BudgetHold body_hold;  // the body's capacity
    // The response's body, its own or shared with other responses; let go once nghttp2 has taken it.
    std::string response_body;
    std::shared_ptr<const std::string> response_shared;
    std::size_t response_sent = 0;
    BudgetHold response_hold;  // what of the response body nghttp2 has not taken yet
    // The request must be whole within the receive timeout of this.
    const Clock::time_point opened_at;
    // A response must be taken whole within the send timeout of this.
    Clock::time_point response_ready_at;
    // When the response's last frame went out while the request's body still came.
    std::optional<Clock::time_point> responded_early_at;
    std::list<Http2Stream>::iterator place;  // in the connection's streams

private:
    friend class Http2Connection;
    StreamPhase phase_ = StreamPhase::receiving_head;
};

}  // namespace marrowfen::hub
