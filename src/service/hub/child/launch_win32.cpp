#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/child/command_line.hpp"
#include "service/hub/child/launch_internal.hpp"
#include "service/hub/child/program_search.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/unique_handle.hpp"
#include "service/hub/platform/win32_text.hpp"

namespace marrowfen::hub {

namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 65536;
constexpr int PIPE_NAME_ATTEMPTS = 16;

LaunchError os_failure(DWORD code) { return os_launch_error(static_cast<int>(code)); }

// Calls a Win32 "fill this buffer, or tell me the size it needs" function until the text fits.
// GetModuleFileNameW cuts the text off instead and reports the buffer's size: that grows it too.
template <typename Fill>
Result<std::wstring, LaunchError> sized_text(Fill fill) {
    // The size passed to the function counts the terminator's place. A result of zero is taken as
    // failure, so the caller decides whether that ends the launch.
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) return os_failure(GetLastError());
        // On success the length leaves out the terminator, so it is strictly below the buffer
        // size. An equal length means the text was cut off, and a larger one is the size needed.
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        // Doubling ensures progress when the function reports only the buffer's own size. From 260
        // characters, a reply of 260 or 300 grows the buffer to 520, and a reply of 1000 to 1001.
        // The loop asks again because the text, such as an environment variable, may have changed
        // in between.
        text.resize(std::max<std::size_t>(static_cast<std::size_t>(length) + 1, text.size() * 2));
    }
}

Result<std::wstring, LaunchError> system_directory() {
    return sized_text([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
}

Result<std::wstring, LaunchError> windows_directory() {
    return sized_text([](wchar_t* buffer, DWORD size) { return GetWindowsDirectoryW(buffer, size); });
}

Result<std::wstring, LaunchError> executable_path() {
    return sized_text([](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
}

Result<std::wstring, LaunchError> full_path(const std::wstring& path) {
    return sized_text(
        [&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
}

// Gathers the program's own directory, the system directory and the Windows directory, in that
// order, with PATH kept apart. A directory that from_wide cannot convert is left out without an
// error, but failing to obtain one ends the launch.
Result<SearchPlaces, LaunchError> search_places() {
    SearchPlaces places;
    Result<std::wstring, LaunchError> own_path = executable_path();
    if (!own_path) return own_path.error();
    const std::wstring& own = *own_path;
    // The cut falls before the last separator: C:\app\hub.exe gives C:\app.
    if (std::optional<std::string> directory = from_wide(own.substr(0, own.find_last_of(L"\\/")))) {
        places.directories.push_back(std::move(*directory));
    }
    for (Result<std::wstring, LaunchError> directory : {system_directory(), windows_directory()}) {
        if (!directory) return directory.error();
        if (std::optional<std::string> text = from_wide(*directory)) {
            places.directories.push_back(std::move(*text));
        }
    }
    // Missing and empty alike: no entries to search.
    const Result<std::wstring, LaunchError> path_variable = sized_text(
        [](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
    if (path_variable) places.path_variable = from_wide(*path_variable);
    return places;
}

// The probe handed to resolve_program_windows. It opens nothing, and a name whose attributes
// cannot be read counts as absent, whatever the reason.
bool exists(const std::string& name) {
    return GetFileAttributesW(to_wide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The two strings CreateProcessW takes: the image to run and the command line the child sees. For
// a batch script the image is the command interpreter, not the script.
struct CommandPlan {
    std::wstring application;
    std::wstring command_line;
};

Result<CommandPlan, LaunchError> command_plan(std::string_view path, std::string_view arg,
                                              const std::string& program) {
    const std::wstring wide_program = to_wide(program);
    std::wstring absolute = wide_program;
    if (!wide_program.starts_with(L"\\\\?\\")) {
        Result<std::wstring, LaunchError> full = full_path(wide_program);
        if (!full) return full.error();
        absolute = std::move(*full);
    }
    const std::optional<std::string> absolute_text = from_wide(absolute);
    if (absolute_text && is_batch_script(*absolute_text)) {
        Result<std::string, LaunchError> line = batch_command_line(program, arg);
        if (!line) return line.error();
        Result<std::wstring, LaunchError> directory = system_directory();
        if (!directory) return directory.error();
        // The interpreter is named by its full path in the system directory, so no search decides
        // which cmd.exe runs.
        return CommandPlan{*directory + L"\\cmd.exe", to_wide(*line)};
    }
    // The command line is built from the path as the caller spelled it, while the resolved program
    // travels separately as the image.
    Result<std::string, LaunchError> line = ordinary_command_line(path, arg);
    if (!line) return line.error();
    return CommandPlan{wide_program, to_wide(*line)};
}

// An inheritable duplicate of the service's own standard handle, or none when it has none.
Result<unique_handle, LaunchError> inherited_duplicate(DWORD which) {
    const HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return unique_handle();
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    // The copy alone is made inheritable; the service's own handle keeps its flags.
    // DUPLICATE_SAME_ACCESS makes the zero access argument irrelevant.
    if (DuplicateHandle(self, own, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return unique_handle(copy);
    const DWORD code = GetLastError();
    // A standard handle the service has already closed is no handle to pass on.
    if (code == ERROR_INVALID_HANDLE) return unique_handle();
    return os_failure(code);
}

struct Pipe {
    unique_handle read_end;
    unique_handle write_end;
};

// A byte pipe: the service's end reads, overlapped and not inheritable; the child's end writes.
Result<Pipe, LaunchError> stderr_pipe() {
    // Atomic, so launches running at once in this process draw different numbers; the process id
    // in the name separates processes.
    static std::atomic<unsigned long> serial{0};
    for (int attempt = 1;; ++attempt) {
        const std::wstring name = L"\\\\.\\pipe\\marrowfen-child-stderr-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(serial.fetch_add(1));
        // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists, rather
        // than joining another pipe of that name.
        unique_handle read_end(CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, nullptr));
        if (!read_end.valid()) {
            // Fifteen refusals move on to a new serial number; the sixteenth is returned as the
            // error.
            const DWORD code = GetLastError();
            // Someone else holds that name: take the next one, but do not loop on a real refusal.
            if (code == ERROR_ACCESS_DENIED && attempt < PIPE_NAME_ATTEMPTS) continue;
            return os_failure(code);
        }
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // Opening the name connects the two ends at once. This end is not overlapped, because
        // ordinary programs write to standard error synchronously.
        unique_handle write_end(
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
        if (!write_end.valid()) {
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
        // This call is expected to fail: it only reports how many bytes a list with one attribute
        // needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        // Set only once the list is initialised, so the destructor never deletes a list that was
        // not, yet still deletes one whose update fails below.
        list_ = list;
        // The list keeps a pointer to the handle array rather than a copy, so handles_ must stay
        // unchanged and alive until the process is created.
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = GetLastError();
        }
    }
    ~HandleListAttribute() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    // A copy would point into the other object's storage and delete the same list twice.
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

Result<SpawnedChild, LaunchError> spawn_child(std::string_view path, std::string_view arg) {
    Result<SearchPlaces, LaunchError> places = search_places();
    if (!places) return places.error();
    Result<std::string, LaunchError> program = resolve_program_windows(path, *places, exists);
    if (!program) return program.error();
    Result<CommandPlan, LaunchError> plan = command_plan(path, arg, *program);
    if (!plan) return plan.error();

    Result<unique_handle, LaunchError> input = inherited_duplicate(STD_INPUT_HANDLE);
    if (!input) return input.error();
    Result<unique_handle, LaunchError> output = inherited_duplicate(STD_OUTPUT_HANDLE);
    if (!output) return output.error();
    Result<Pipe, LaunchError> pipe = stderr_pipe();
    if (!pipe) return pipe.error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input->get();
    startup.StartupInfo.hStdOutput = output->get();
    startup.StartupInfo.hStdError = pipe->write_end.get();
    std::vector<HANDLE> inherited;
    for (HANDLE handle :
         {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError}) {
        if (handle != nullptr) inherited.push_back(handle);
    }
    const HandleListAttribute handle_list(std::move(inherited));
    if (handle_list.error() != 0) return os_failure(handle_list.error());
    startup.lpAttributeList = handle_list.get();

    CommandPlan& command = *plan;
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
    return SpawnedChild{ChildRecord{created.hProcess, created.hThread, created.dwProcessId},
                        PipeReadEnd{pipe->read_end.release()}};
}

}  // namespace marrowfen::hub
