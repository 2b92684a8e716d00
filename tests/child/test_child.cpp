// A small program that the launch tests start as a real child. Its one argument says what to do:
//   write:<hex>[:<hex>]       write the bytes to standard error (the second ones to standard output first)
//   repeat:<count>:<hex>      write the bytes <count> times to standard error
//   lines:<count>             write <count> numbered lines of 24 bytes to standard error through stdio,
//                             fully buffered as a program's standard output would be
//   sleep:<seconds>:<marker>  write "<marker> pid <pid>" to standard error, then sleep
//   handles:<marker>          write "<marker> held" and what the process holds to standard error
//   signals:<marker>          (POSIX) write "<marker> blocked=<mask> ignored=<mask>" to standard error
//   helper:<marker>           leave a helper process behind that holds standard error, write
//                             "<marker> left pid <helper pid>" and end; once this process has ended
//                             the helper writes "<marker> helper line", then "<marker> helper tail"
//                             without LF, and sleeps for ten minutes or until it is killed
//   anything else             write "argv <count>" and " =<hex>" per entry of the argument vector
//                             as this program's C runtime parsed it
// Hex is of the UTF-8 bytes. Every report is one line, so the tests find it in the log ring.

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0xF];
    }
    return hex;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1]));
    }
    return bytes;
}

// The text after "<mode>:" up to the next ":" (or the end), and what follows that ":".
struct Fields {
    std::string_view first;
    std::string_view rest;
};

Fields split_once(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

#if defined(_WIN32)

void write_all(DWORD which, std::string_view bytes) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
        bytes.remove_prefix(written);
    }
}

void write_error(std::string_view bytes) { write_all(STD_ERROR_HANDLE, bytes); }
void write_output(std::string_view bytes) { write_all(STD_OUTPUT_HANDLE, bytes); }

std::string utf8(const wchar_t* wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();
    return text;
}

void sleep_seconds(int seconds) { Sleep(static_cast<DWORD>(seconds) * 1000); }
unsigned long own_pid() { return GetCurrentProcessId(); }

std::string handle_text(HANDLE handle) { return std::to_string(reinterpret_cast<std::uintptr_t>(handle)); }

// Every valid handle value with its file type, and for files on disk their path. The program's
// own executable is held open meanwhile, so a report always shows how a held file looks.
std::string held_handles() {
    wchar_t own_name[MAX_PATH];
    GetModuleFileNameW(nullptr, own_name, MAX_PATH);
    const HANDLE own_file =
        CreateFileW(own_name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    std::string report = " std";
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        report += which == STD_INPUT_HANDLE ? '=' : ':';
        report += handle_text(GetStdHandle(which));
    }
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags)) continue;
        report += ' ';
        report += std::to_string(value);
        report += ':';
        switch (GetFileType(handle)) {
            case FILE_TYPE_DISK: {
                wchar_t path[1024];
                const DWORD length = GetFinalPathNameByHandleW(handle, path, 1024, FILE_NAME_NORMALIZED);
                report += "disk:";
                report += length > 0 && length < 1024 ? to_hex(utf8(path)) : std::string("?");
                break;
            }
            case FILE_TYPE_PIPE:
                report += "pipe";
                break;
            case FILE_TYPE_CHAR:
                report += "char";
                break;
            default:
                report += "other";
                break;
        }
    }
    CloseHandle(own_file);
    return report;
}

#else

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void write_error(std::string_view bytes) { write_all(2, bytes); }
void write_output(std::string_view bytes) { write_all(1, bytes); }

void sleep_seconds(int seconds) { sleep(static_cast<unsigned>(seconds)); }
unsigned long own_pid() { return static_cast<unsigned long>(getpid()); }

// Every open descriptor with what it refers to (hex of the /proc link).
std::string held_handles() {
    std::string report;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return " ?";
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == dirfd(listing)) continue;
        char target[4096];
        const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
        report += " " + name + "=" +
                  to_hex(std::string_view(target, length > 0 ? static_cast<std::size_t>(length) : 0));
    }
    closedir(listing);
    return report;
}

std::string signal_state() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string blocked = "?";
    std::string ignored = "?";
    while (std::getline(status, line)) {
        if (line.starts_with("SigBlk:")) blocked = line.substr(line.find_first_not_of(" \t", 7));
        if (line.starts_with("SigIgn:")) ignored = line.substr(line.find_first_not_of(" \t", 7));
    }
    return " blocked=" + blocked + " ignored=" + ignored;
}

#endif

constexpr int HELPER_SECONDS = 600;

void helper_writes(std::string_view marker) {
    write_error(std::string(marker) + " helper line\n" + std::string(marker) + " helper tail");
    sleep_seconds(HELPER_SECONDS);
}

#if defined(_WIN32)

std::wstring wide(std::string_view text) {
    std::wstring out(text.size(), L'\0');
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                         static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    return out;
}

// The helper is this program again, in a mode of its own, handed an inheritable handle of this
// process to wait on and the marker in hex, which no command-line parsing can split.
int leave_helper(std::string_view marker) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE,
                         TRUE, 0))
        return 1;
    wchar_t own_name[MAX_PATH];
    GetModuleFileNameW(nullptr, own_name, MAX_PATH);
    std::wstring command = L"test_child helper-of:" +
                           std::to_wstring(reinterpret_cast<std::uintptr_t>(self)) + L":" +
                           wide(to_hex(marker));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(own_name, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &created))
        return 1;
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    write_error(std::string(marker) + " left pid " + std::to_string(created.dwProcessId) + "\n");
    return 0;
}

int run_helper(std::string_view parent_handle, std::string_view hex_marker) {
    const auto parent = reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::strtoull(std::string(parent_handle).c_str(), nullptr, 10)));
    WaitForSingleObject(parent, HELPER_SECONDS * 1000);
    CloseHandle(parent);
    helper_writes(from_hex(hex_marker));
    return 0;
}

#else

// The helper is a fork that waits for this process to end: the read end of a pipe whose write end
// only this process holds reads end-of-file then.
int leave_helper(std::string_view marker) {
    int gate[2];
    if (pipe(gate) != 0) return 1;
    const pid_t helper = fork();
    if (helper < 0) return 1;
    if (helper == 0) {
        close(gate[1]);
        char byte = 0;
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        helper_writes(marker);
        _exit(0);
    }
    close(gate[0]);
    write_error(std::string(marker) + " left pid " + std::to_string(helper) + "\n");
    return 0;
}

#endif

int run(const std::vector<std::string>& args) {
    const std::string_view request = args.size() == 2 ? std::string_view(args[1]) : std::string_view();
    const Fields mode = split_once(request);
    if (mode.first == "write" && !mode.rest.empty()) {
        const Fields bytes = split_once(mode.rest);
        write_output(from_hex(bytes.rest));
        write_error(from_hex(bytes.first));
        return 0;
    }
    if (mode.first == "repeat" && !mode.rest.empty()) {
        const Fields count = split_once(mode.rest);
        const std::string bytes = from_hex(count.rest);
        std::string all;
        for (long i = std::atol(std::string(count.first).c_str()); i > 0; --i) all += bytes;
        write_error(all);
        return 0;
    }
    if (mode.first == "lines" && !mode.rest.empty()) {
        static char buffer[BUFSIZ];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        const long count = std::atol(std::string(mode.rest).c_str());
        for (long i = 1; i <= count; ++i) std::fprintf(stderr, "%010ld 24-byte line\n", i);
        return 0;
    }
    if (mode.first == "sleep" && !mode.rest.empty()) {
        const Fields seconds = split_once(mode.rest);
        write_error(std::string(seconds.rest) + " pid " + std::to_string(own_pid()) + "\n");
        sleep_seconds(std::atoi(std::string(seconds.first).c_str()));
        return 0;
    }
    if (mode.first == "chatter" && !mode.rest.empty()) {
        // Writes a line every 10 ms for the given seconds, whether or not anyone still reads them.
        const Fields seconds = split_once(mode.rest);
        write_error(std::string(seconds.rest) + " pid " + std::to_string(own_pid()) + "\n");
        for (long i = std::atol(std::string(seconds.first).c_str()) * 100; i > 0; --i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            write_error(std::string(seconds.rest) + " tick\n");
        }
        return 0;
    }
    if (mode.first == "handles" && !mode.rest.empty()) {
        write_error(std::string(mode.rest) + " held" + held_handles() + "\n");
        return 0;
    }
    if (mode.first == "helper" && !mode.rest.empty()) return leave_helper(mode.rest);
#if defined(_WIN32)
    if (mode.first == "helper-of" && !mode.rest.empty()) {
        const Fields handle = split_once(mode.rest);
        return run_helper(handle.first, handle.rest);
    }
#else
    if (mode.first == "signals" && !mode.rest.empty()) {
        write_error(std::string(mode.rest) + signal_state() + "\n");
        return 0;
    }
#endif
    std::string report = "argv " + std::to_string(args.size());
    for (const std::string& arg : args) report += " =" + to_hex(arg);
    write_error(report + "\n");
    return 0;
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
