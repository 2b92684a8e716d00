#pragma once

#include <string_view>

#include "service/hub/api/act_log.hpp"
#include "service/hub/api/router.hpp"
#include "service/hub/start_body/start_params.hpp"

namespace marrowfen::hub {

inline constexpr std::string_view SERVICE_VERSION = "2024125";

// The four route handlers. Each is synchronous, never refuses and answers 200; start and stop block
// their thread while a held child is terminated and waited for.

Response handle_ping();
Response handle_start(const StartParams& params);
Response handle_stop();

// The same, each leaving its act line in `log`: a start always, a stop when it ended a child.
Response handle_start(const StartParams& params, ActLog& log, const ActSource& source);
Response handle_stop(ActLog& log, const ActSource& source);
Response handle_logs();

}  // namespace marrowfen::hub
