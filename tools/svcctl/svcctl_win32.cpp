// A small client of the Windows service control manager for tests (Wine's sc has no "control"):
//
//   svcctl NAME query                 prints the service's status
//   svcctl NAME control CODE          sends a control code, prints the answer and the status
//   svcctl NAME stop-and-wait         sends Stop, waits for the process to end, prints its exit code
//   svcctl NAME wait STATE SECONDS    waits until the service is in STATE (a number)
//   svcctl NAME process-alive         whether the service's process still runs (the manager may
//                                     not have noticed that it ended)
//
// Status lines read "state=S win32_exit=W service_exit=X pid=P"; answers "result=R".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) != 0;
}

void print_status(const SERVICE_STATUS_PROCESS& status) {
    std::printf("state=%lu win32_exit=%lu service_exit=%lu pid=%lu\n", status.dwCurrentState,
                status.dwWin32ExitCode, status.dwServiceSpecificExitCode, status.dwProcessId);
}

int fail(const char* what) {
    std::printf("error=%lu (%s)\n", GetLastError(), what);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr, "usage: svcctl NAME query|control CODE|stop-and-wait|wait STATE SECONDS|process-alive\n");
        return 2;
    }
    std::wstring verb = argv[2];
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return fail("OpenSCManagerW");
    DWORD access = SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL |
                   SERVICE_PAUSE_CONTINUE;
    SC_HANDLE service = OpenServiceW(manager, argv[1], access);
    if (service == nullptr) return fail("OpenServiceW");
    SERVICE_STATUS_PROCESS status{};

    if (verb == L"query") {
        if (!query(service, status)) return fail("QueryServiceStatusEx");
        print_status(status);
        return 0;
    }
    if (verb == L"control" && argc >= 4) {
        DWORD code = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
        SERVICE_STATUS answer{};
        BOOL ok = ControlService(service, code, &answer);
        std::printf("result=%lu\n", ok ? 0UL : GetLastError());
        if (!query(service, status)) return fail("QueryServiceStatusEx");
        print_status(status);
        return 0;
    }
    if (verb == L"stop-and-wait") {
        if (!query(service, status)) return fail("QueryServiceStatusEx");
        HANDLE process =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
        if (process == nullptr) return fail("OpenProcess");
        SERVICE_STATUS answer{};
        BOOL ok = ControlService(service, SERVICE_CONTROL_STOP, &answer);
        std::printf("result=%lu\n", ok ? 0UL : GetLastError());
        DWORD waited = WaitForSingleObject(process, 30000);
        DWORD exit_code = 0;
        GetExitCodeProcess(process, &exit_code);
        std::printf("process_ended=%d exit_code=%lu\n", waited == WAIT_OBJECT_0 ? 1 : 0, exit_code);
        for (int i = 0; i < 100 && query(service, status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
            Sleep(50);
        print_status(status);
        return 0;
    }
    if (verb == L"process-alive") {
        if (!query(service, status)) return fail("QueryServiceStatusEx");
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
        bool alive = process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        if (process != nullptr) CloseHandle(process);
        std::printf("alive=%d\n", alive ? 1 : 0);
        return 0;
    }
    if (verb == L"wait" && argc >= 5) {
        DWORD wanted = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
        double seconds = std::wcstod(argv[4], nullptr);
        for (int waited_ms = 0;; waited_ms += 50) {
            if (!query(service, status)) return fail("QueryServiceStatusEx");
            if (status.dwCurrentState == wanted) break;
            if (waited_ms > seconds * 1000) {
                print_status(status);
                return 1;
            }
            Sleep(50);
        }
        print_status(status);
        return 0;
    }
    std::fprintf(stderr, "unknown verb\n");
    return 2;
}
