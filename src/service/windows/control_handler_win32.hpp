#pragma once

#include <windows.h>

namespace marrowfen::windows {

struct ServiceConnection {
    SERVICE_STATUS_HANDLE status = nullptr;
    // Set by the handler on Stop; the stop path then reports the service stopped.
    HANDLE stop_requested = nullptr;
};

// Reports one state with no exit code; the result of SetServiceStatus.
BOOL report_state(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD controls_accepted);

// The handler the service manager calls on the dispatcher thread. It decides on the control code
// alone: Stop starts the stop path, Interrogate answers 0, everything else 120. The context is the
// process's ServiceConnection.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace marrowfen::windows
