#pragma once

#include <system_error>

namespace marrowfen::windows {

// What the process holds of its service manager; defined by each platform's host.
struct ServiceConnection;

// Registers the control handler with the service manager.
std::error_code register_control_handler(ServiceConnection& connection);

// The service's one running report.
std::error_code report_running(ServiceConnection& connection);

// Whether the running report waits until the listener is set up. systemd takes READY=1 as the
// promise that connections are accepted, and a listener that cannot be set up must fail the start;
// the SCM's order has the report before the bind.
extern const bool RUNNING_REPORT_WAITS_FOR_LISTENER;

// Builds the runtime and runs the service on the calling thread until serving ends. Failures of
// the start sequence are dropped silently: the service manager then never hears of a start.
void service_main(ServiceConnection& connection);

}  // namespace marrowfen::windows
