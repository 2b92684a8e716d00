#include "service/hub/api/handlers.hpp"

#include <string>
#include <utility>

#include "service/hub/child/hub.hpp"

namespace marrowfen::hub {

namespace {

Response text_reply(std::string body) {
    return Response{.status = 200, .content_type = "text/plain; charset=utf-8", .body = std::move(body)};
}

}  // namespace

Response handle_ping() { return text_reply(std::string(SERVICE_VERSION)); }

Response handle_start(const StartParams& params) {
    // start_child stops the held child first, under the same lock hold as the launch.
    Result<void, std::string> started = start_child(params.path, params.arg);
    return text_reply(started ? std::string() : std::move(started).error());
}

Response handle_stop() { return text_reply(stop_child()); }

Response handle_start(const StartParams& params, ActLog& log, const ActSource& source) {
    StartOutcome outcome = replace_child(params.path, params.arg);
    log.started(params.path, params.arg, outcome.replaced, outcome.launched, source);
    return text_reply(outcome.launched ? std::string() : std::move(outcome.launched).error());
}

Response handle_stop(ActLog& log, const ActSource& source) {
    if (const std::optional<EndedChild> ended = end_child()) log.stopped(*ended, source);
    return text_reply({});
}

Response handle_logs() {
    // Concurrent readers share one copy of the text, however many of them do not read their answer.
    Response reply{.status = 200, .content_type = "text/plain", .body = {}};
    reply.shared_body = shared_joined_text();
    return reply;
}

}  // namespace marrowfen::hub
