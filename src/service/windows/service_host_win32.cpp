// The Windows service shell: the dispatcher on the main thread, the handler registration and the
// service's status reports.
#include <windows.h>

#include <cstdio>
#include <string>

#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/process_exit.hpp"
#include "service/hub/platform/win32_text.hpp"
#include "service/windows/control_handler_win32.hpp"
#include "service/windows/error_line.hpp"
#include "service/windows/service_control.hpp"
#include "service/windows/service_host.hpp"

namespace marrowfen::windows {

namespace {

constexpr char SERVICE_NAME[] = "MarrowfenHelperService";

std::wstring service_name() { return hub::to_wide(SERVICE_NAME); }

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

DWORD WINAPI stop_path(LPVOID context) {
    auto* connection = static_cast<ServiceConnection*>(context);
    WaitForSingleObject(connection->stop_requested, INFINITE);
    // Once the last service of the process has reported stopped, the dispatcher returns on the
    // main thread, which ends the process.
    report_state(connection->status, SERVICE_STOPPED, 0);
    return 0;
}

void WINAPI service_entry(DWORD /*argc*/, LPWSTR* /*argv*/) {
    // Lives for the rest of the process: the handler may use it until the process ends.
    auto* connection = new ServiceConnection;
    service_main(*connection);
}

}  // namespace

std::error_code register_control_handler(ServiceConnection& connection) {
    connection.stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (connection.stop_requested == nullptr) return last_error();
    SERVICE_STATUS_HANDLE handle;
    {
        std::wstring name = service_name();
        handle = RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, &connection);
    }
    if (handle == nullptr) return last_error();
    connection.status = handle;
    HANDLE thread = CreateThread(nullptr, 0, stop_path, &connection, 0, nullptr);
    if (thread == nullptr)
        hub::fatal_error("failed to spawn thread: " + hub::os_error_text(hub::last_os_error()));
    CloseHandle(thread);
    return {};
}

const bool RUNNING_REPORT_WAITS_FOR_LISTENER = false;

std::error_code report_running(ServiceConnection& connection) {
    if (!report_state(connection.status, SERVICE_RUNNING, SERVICE_ACCEPT_STOP)) return last_error();
    return {};
}

int run_dispatcher() {
    BOOL ok;
    DWORD error = 0;
    {
        std::wstring name = service_name();
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_entry}, {nullptr, nullptr}};
        ok = StartServiceCtrlDispatcherW(table);
        if (!ok) error = GetLastError();
    }
    if (ok) hub::end_process(0);

    // 1063, 1056 and 13 all belong to the general category of codes without one of their own.
    std::string line = render_error_line("StartServiceCtrlDispatcherW", static_cast<long long>(error),
                                         "uncategorized", hub::os_error_message(static_cast<int>(error)));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace marrowfen::windows
