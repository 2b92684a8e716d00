#include "service/hub/api/router.hpp"

#include <array>
#include <string>
#include <utility>

#include "service/hub/api/handlers.hpp"
#include "service/hub/api/request_guard.hpp"
#include "service/hub/api/request_target.hpp"
#include "service/hub/start_body/start_body.hpp"

namespace marrowfen::hub {

static_assert(START_BODY_LIMIT <= MAX_BODY_LIMIT);

namespace {

constexpr const char* REFUSAL_CONTENT_TYPE = "text/plain; charset=utf-8";

Response refusal(unsigned status, std::string body) {
    return Response{.status = status, .content_type = REFUSAL_CONTENT_TYPE, .body = std::move(body)};
}

Response method_not_allowed() { return refusal(405, "HTTP method not allowed"); }

Response unsupported_media_type() { return refusal(415, "The request's content-type is not supported"); }

Response guard_refusal(GuardRefusal reason) {
    switch (reason) {
        case GuardRefusal::host_not_allowed:
            return refusal(403, "Host not allowed");
        case GuardRefusal::cross_origin:
            break;
    }
    return refusal(403, "Cross-origin request not allowed");
}

ActSource source_of(const RequestHead& head) {
    return ActSource{.caller = head.caller, .protocol = head.protocol};
}

std::optional<Response> check_guard(const RequestHead& head, const std::shared_ptr<ActLog>& log) {
    // An absolute-form target names the host as well; both must be local.
    const std::optional<std::string_view> target_host = target_authority(head.target);
    const std::optional<std::string_view> host =
        target_host && (!head.host || is_local_host(*head.host)) ? target_host : head.host;
    const std::optional<GuardRefusal> reason = check_request_guard(host, head.origin, head.sec_fetch_site);
    if (!reason) return std::nullopt;
    Response refused = guard_refusal(*reason);
    if (!log) return refused;
    // In place, not as blocking work: a start or stop waiting for a child must not hold a refusal
    // back. The rate bounds how often this looks a caller up on a thread that serves connections.
    std::string_view field_name;
    std::string_view field_value;
    if (*reason == GuardRefusal::host_not_allowed) {
        field_name = "Host";
        field_value = host.value_or("");
    } else if (head.origin) {
        field_name = "Origin";
        field_value = *head.origin;
    } else if (head.sec_fetch_site) {
        field_name = "Sec-Fetch-Site";
        field_value = *head.sec_fetch_site;
    }
    log->refused(head.method, head.target, refused.body, field_name, field_value, source_of(head));
    return refused;
}

enum class Route { ping, start, stop, logs };

struct RouteEntry {
    std::string_view method;
    std::string_view segment;
    Route route;
};

// Tried in this order; the method is compared first, so a route of another method costs one comparison.
constexpr std::array<RouteEntry, 4> ROUTE_TABLE = {{
    {"GET", "ping", Route::ping},
    {"POST", "start", Route::start},
    {"POST", "stop", Route::stop},
    {"GET", "logs", Route::logs},
}};

}  // namespace

RouteStep route_request(const RequestHead& head, const std::shared_ptr<ActLog>& log) {
    if (auto refused = check_guard(head, log)) return std::move(*refused);

    // The one rejection other than a method mismatch that a route can raise here; only "start" does.
    std::optional<Response> rejection;
    std::optional<std::string_view> segment;
    for (const RouteEntry& entry : ROUTE_TABLE) {
        if (head.method != entry.method) continue;  // method mismatch
        if (!segment) segment = first_path_segment(head.target);
        if (*segment != entry.segment) continue;  // not found: adds nothing
        switch (entry.route) {
            case Route::ping:
                return handle_ping();
            case Route::start:
                if (content_type_accepted(head.content_type)) {
                    return ReadBody{.limit = START_BODY_LIMIT,
                                    .too_large = start_body_too_large(),
                                    .read_failed = start_body_read_failed};
                }
                rejection = unsupported_media_type();
                break;
            case Route::stop:
                if (log)
                    return BlockingWork{
                        [log, source = source_of(head)] { return handle_stop(*log, source); }};
                return BlockingWork{[] { return handle_stop(); }};
            case Route::logs:
                return handle_logs();
        }
    }
    if (rejection) return std::move(*rejection);
    return method_not_allowed();
}

BodyStep route_start_body(const RequestHead& head, std::string_view body,
                          const std::shared_ptr<ActLog>& log) {
    Result<StartParams, StartBodyFailure> decoded = decode_start_params(head.content_type, body);
    if (decoded) {
        const std::size_t held = decoded->path.size() + decoded->arg.size();
        if (log) {
            return BlockingWork{
                .run = [params = std::move(*decoded), log,
                        source = source_of(head)] { return handle_start(params, *log, source); },
                .held_bytes = held};
        }
        return BlockingWork{.run = [params = std::move(*decoded)] { return handle_start(params); },
                            .held_bytes = held};
    }
    const StartBodyFailure& failure = decoded.error();
    switch (failure.kind) {
        case StartBodyFailureKind::unsupported_media_type:
            return unsupported_media_type();
        case StartBodyFailureKind::body_decode:
            break;
    }
    return refusal(400, "Request body deserialize error: " + failure.text);
}

Routes route_table(boost::asio::any_io_executor blocking, std::shared_ptr<ActLog> log) {
    if (!log) log = std::make_shared<ActLog>(open_system_act_log(), blocking);
    return Routes{.route_head = [log](const RequestHead& head) { return route_request(head, log); },
                  .route_body = [log](const RequestHead& head,
                                      std::string_view body) { return route_start_body(head, body, log); },
                  .blocking = std::move(blocking)};
}

Response start_body_too_large() { return refusal(413, "Request body read error: length limit exceeded"); }

Response start_body_read_failed(std::string_view cause) {
    return refusal(400, "Request body read error: " + std::string(cause));
}

}  // namespace marrowfen::hub
