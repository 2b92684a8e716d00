#include "service/windows/control_handler_win32.hpp"

namespace marrowfen::windows {

BOOL report_state(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD controls_accepted) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls_accepted;
    status.dwWin32ExitCode = NO_ERROR;
    return SetServiceStatus(handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
    switch (control) {
        case SERVICE_CONTROL_STOP: {
            // Report stopped from the stop path, not from here: a service that reports stopped
            // inside its handler and ends there is seen as failed by the service manager.
            auto* connection = static_cast<ServiceConnection*>(context);
            report_state(connection->status, SERVICE_STOP_PENDING, 0);
            SetEvent(connection->stop_requested);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace marrowfen::windows
