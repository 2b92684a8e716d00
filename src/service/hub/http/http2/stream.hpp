#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/http/http2/budget.hpp"
#include "service/hub/http/http2/request_head.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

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

// What one connection keeps of one of its peer's streams, from its first HEADERS frame to its close.
struct Http2Stream {
    Http2Stream(std::int32_t stream_id, ByteBudget& connection_bodies, ByteBudget& process_bodies,
                std::chrono::steady_clock::time_point opened)
        : id(stream_id),
          head_hold(connection_bodies, process_bodies),
          body_hold(connection_bodies, process_bodies),
          opened_at(opened) {}

    std::int32_t id;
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
    BudgetHold response_hold;  // what of the response body nghttp2 has not taken yet
    // The request must be whole within the receive timeout of this.
    std::chrono::steady_clock::time_point opened_at;
    std::list<Http2Stream>::iterator place;  // in the connection's streams

    std::string_view response_bytes() const {
        return response_shared ? std::string_view(*response_shared) : std::string_view(response_body);
    }
};

}  // namespace marrowfen::hub
