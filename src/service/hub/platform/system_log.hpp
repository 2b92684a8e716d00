#pragma once

#include <string_view>

namespace marrowfen::hub {

// Hands a fatal error's line to the system's log of services as an error: on Windows the
// Application event log, under the event source MarrowfenHelperService, since a service's standard
// error goes nowhere there. On Linux the journal already takes standard error, and nothing more is
// written. A log that cannot be reached is passed over.
void report_to_system_log(std::string_view line);

}  // namespace marrowfen::hub
