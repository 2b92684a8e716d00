#pragma once

#include <memory>
#include <string_view>

#include "service/hub/api/act_log.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// Routes one request by its head: ping, stop and logs are answered here; start asks for its body
// (at most START_BODY_LIMIT bytes). With `log`, starts, stops and browser refusals leave its lines.
RouteStep route_request(const RequestHead& head, const std::shared_ptr<ActLog>& log = {});

// Finishes a start request once its whole body has been read: decode, then handle_start.
BodyStep route_start_body(const RequestHead& head, std::string_view body,
                          const std::shared_ptr<ActLog>& log = {});

// route_request and route_start_body, as the HTTP layer calls them; start and stop wait for
// children, so they run as BlockingWork on `blocking`. Their act lines go to `log`; by default
// to the system's log.
Routes route_table(boost::asio::any_io_executor blocking, std::shared_ptr<ActLog> log = {});

// The answer for a start body longer than START_BODY_LIMIT (413).
Response start_body_too_large();

// The answer for a start body that could not be read whole (400), with the transport's cause.
Response start_body_read_failed(std::string_view cause);

}  // namespace marrowfen::hub
