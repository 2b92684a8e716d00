#include "service/hub/platform/system_log.hpp"

namespace marrowfen::hub {

// systemd puts a service's standard error into the journal.
void report_to_system_log(std::string_view) {}

}  // namespace marrowfen::hub
