#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/hub/child/launch.hpp"
#include "service/hub/child/command_line.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/child/program_search.hpp"
#include "service/hub/platform/win32_text.hpp"

namespace marrowfen::hub {

namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 65536;
constexpr int PIPE_NAME_ATTEMPTS = 16;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_ = nullptr;
};

LaunchError os_failure(DWORD code) { return LaunchError{os_error_text(static_cast<int>(code))}; }

// Calls a Win32 "fill this buffer, or tell me the size it needs" function until the text fits.
// GetModuleFileNameW cuts the text off instead and reports the buffer's size: that grows it too.
template <typename Fill>
LaunchOutcome<std::wstring> sized_text(Fill fill) {
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) return os_failure(GetLastError());
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        text.resize(std::max<std::size_t>(static_cast<std::size_t>(length) + 1, text.size() * 2));
    }
}

LaunchOutcome<std::wstring> system_directory() {
    return sized_text([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
}

LaunchOutcome<std::wstring> windows_directory() {
    return sized_text([](wchar_t* buffer, DWORD size) { return GetWindowsDirectoryW(buffer, size); });
}

LaunchOutcome<std::wstring> executable_path() {
    return sized_text([](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
}

LaunchOutcome<std::wstring> full_path(const std::wstring& path) {
    return sized_text(
        [&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
}

LaunchOutcome<SearchPlaces> search_places() {
    SearchPlaces places;
    LaunchOutcome<std::wstring> own_path = executable_path();
    if (auto* error = std::get_if<LaunchError>(&own_path)) return std::move(*error);
    const std::wstring& own = std::get<std::wstring>(own_path);
    if (std::optional<std::string> directory = from_wide(own.substr(0, own.find_last_of(L"\\/")))) {
        places.directories.push_back(std::move(*directory));
    }
    for (LaunchOutcome<std::wstring> directory : {system_directory(), windows_directory()}) {
        if (auto* error = std::get_if<LaunchError>(&directory)) return std::move(*error);
        if (std::optional<std::string> text = from_wide(std::get<std::wstring>(directory))) {
            places.directories.push_back(std::move(*text));
        }
    }
    // Missing and empty alike: no entries to search.
    const LaunchOutcome<std::wstring> path_variable = sized_text(
        [](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
    if (const auto* value = std::get_if<std::wstring>(&path_variable))
        places.path_variable = from_wide(*value);
    return places;
}

bool exists(const std::string& name) {
    return GetFileAttributesW(to_wide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct CommandPlan {
    std::wstring application;
    std::wstring command_line;
};

LaunchOutcome<CommandPlan> command_plan(std::string_view path, std::string_view arg,
                                        const std::string& program) {
    const std::wstring wide_program = to_wide(program);
    std::wstring absolute = wide_program;
    if (!wide_program.starts_with(L"\\\\?\\")) {
        LaunchOutcome<std::wstring> full = full_path(wide_program);
        if (auto* error = std::get_if<LaunchError>(&full)) return std::move(*error);
        absolute = std::move(std::get<std::wstring>(full));
    }
    const std::optional<std::string> absolute_text = from_wide(absolute);
    if (absolute_text && is_batch_script(*absolute_text)) {
        LaunchOutcome<std::string> line = batch_command_line(program, arg);
        if (auto* error = std::get_if<LaunchError>(&line)) return std::move(*error);
        LaunchOutcome<std::wstring> directory = system_directory();
        if (auto* error = std::get_if<LaunchError>(&directory)) return std::move(*error);
        return CommandPlan{std::get<std::wstring>(directory) + L"\\cmd.exe",
                           to_wide(std::get<std::string>(line))};
    }
    LaunchOutcome<std::string> line = ordinary_command_line(path, arg);
    if (auto* error = std::get_if<LaunchError>(&line)) return std::move(*error);
    return CommandPlan{wide_program, to_wide(std::get<std::string>(line))};
}

// An inheritable duplicate of the service's own standard handle, or none when it has none.
LaunchOutcome<Handle> inherited_duplicate(DWORD which) {
    const HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return Handle(copy);
    const DWORD code = GetLastError();
    // A standard handle the service has already closed is no handle to pass on.
    if (code == ERROR_INVALID_HANDLE) return Handle();
    return os_failure(code);
}

struct Pipe {
    Handle read_end;
    Handle write_end;
};

// A byte pipe: the service's end reads, overlapped and not inheritable; the child's end writes.
LaunchOutcome<Pipe> stderr_pipe() {
    static std::atomic<unsigned long> serial{0};
    for (int attempt = 1;; ++attempt) {
        const std::wstring name = L"\\\\.\\pipe\\marrowfen-child-stderr-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(serial.fetch_add(1));
        Handle read_end(CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, nullptr));
        if (read_end.get() == INVALID_HANDLE_VALUE) {
            read_end.release();
            const DWORD code = GetLastError();
            // Someone else holds that name: take the next one, but do not loop on a real refusal.
            if (code == ERROR_ACCESS_DENIED && attempt < PIPE_NAME_ATTEMPTS) continue;
            return os_failure(code);
        }
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle write_end(
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
        if (write_end.get() == INVALID_HANDLE_VALUE) {
            write_end.release();
            return os_failure(GetLastError());
        }
        return Pipe{std::move(read_end), std::move(write_end)};
    }
}

// Exactly these handles are inherited, whatever else the service holds as inheritable.
class HandleListAttribute {
public:
    explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = GetLastError();
        }
    }
    ~HandleListAttribute() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    DWORD error() const { return error_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD error_ = 0;
};

}  // namespace

LaunchOutcome<SpawnedChild> spawn_child(std::string_view path, std::string_view arg) {
    LaunchOutcome<SearchPlaces> places = search_places();
    if (auto* error = std::get_if<LaunchError>(&places)) return std::move(*error);
    LaunchOutcome<std::string> program =
        resolve_program_windows(path, std::get<SearchPlaces>(places), exists);
    if (auto* error = std::get_if<LaunchError>(&program)) return std::move(*error);
    LaunchOutcome<CommandPlan> plan = command_plan(path, arg, std::get<std::string>(program));
    if (auto* error = std::get_if<LaunchError>(&plan)) return std::move(*error);

    LaunchOutcome<Handle> input = inherited_duplicate(STD_INPUT_HANDLE);
    if (auto* error = std::get_if<LaunchError>(&input)) return std::move(*error);
    LaunchOutcome<Handle> output = inherited_duplicate(STD_OUTPUT_HANDLE);
    if (auto* error = std::get_if<LaunchError>(&output)) return std::move(*error);
    LaunchOutcome<Pipe> pipe = stderr_pipe();
    if (auto* error = std::get_if<LaunchError>(&pipe)) return std::move(*error);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std::get<Handle>(input).get();
    startup.StartupInfo.hStdOutput = std::get<Handle>(output).get();
    startup.StartupInfo.hStdError = std::get<Pipe>(pipe).write_end.get();
    std::vector<HANDLE> inherited;
    for (HANDLE handle :
         {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError}) {
        if (handle != nullptr) inherited.push_back(handle);
    }
    const HandleListAttribute handle_list(std::move(inherited));
    if (handle_list.error() != 0) return os_failure(handle_list.error());
    startup.lpAttributeList = handle_list.get();

    CommandPlan& command = std::get<CommandPlan>(plan);
    std::vector<wchar_t> command_line(command.command_line.begin(), command.command_line.end());
    command_line.push_back(L'\0');
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(command.application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &created)) {
        return os_failure(GetLastError());
    }
    // The service's copies of the child's handles close on return; the pipe's write end then lives
    // only in the child, so the reader sees the end of the stream when the child is gone.
    return SpawnedChild{ChildRecord{created.hProcess, created.hThread},
                        PipeReadEnd{std::get<Pipe>(pipe).read_end.release()}};
}

}  // namespace marrowfen::hub
