#pragma once

// What both Windows test clients share: the command line they take and the report they print, so
// that the end-to-end suite drives the WinHTTP and the WinINet client alike.
//   <client> request <METHOD> <target> [--header "Name: value"]... [--body <text>]
//       one request to 127.0.0.1:47890; prints "pid <own pid>", "status <code>", a line
//       "header <Name: value>" per header field, then "body <text>" as the last line
//   <client> concurrent <count>
//       <count> GET /ping at once, on as many threads; prints "answered <count of 200 "2024125">"
//   <client> hang-up-start
//       a POST /start that declares a body of 64 bytes, sends 10 and closes the request; prints
//       "hung up"
// A transport failure prints "failed <step> <error code>" and exits with 1.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace marrowfen::clients {

struct RequestCase {
    std::wstring method;
    std::wstring target;
    std::vector<std::wstring> headers;
    std::string body;
    bool has_body = false;
};

struct Answer {
    DWORD status = 0;
    std::vector<std::string> headers;
    std::string body;
};

inline std::wstring widen(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    return wide;
}

inline std::string narrow(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), size, nullptr, nullptr);
    return text;
}

// The header block of an answer as the client stack gives it: lines with CR LF; the status line
// first, an empty line last.
inline std::vector<std::string> header_lines(const std::wstring& block) {
    std::vector<std::string> lines;
    std::size_t start = block.find(L"\r\n");
    while (start != std::wstring::npos) {
        start += 2;
        const std::size_t end = block.find(L"\r\n", start);
        if (end == std::wstring::npos || end == start) break;
        lines.push_back(narrow(block.substr(start, end - start)));
        start = end;
    }
    return lines;
}

inline bool parse_request(int argc, char** argv, RequestCase& request) {
    if (argc < 4) return false;
    request.method = widen(argv[2]);
    request.target = widen(argv[3]);
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--header") {
            request.headers.push_back(widen(argv[i + 1]));
        } else if (option == "--body") {
            request.body = argv[i + 1];
            request.has_body = true;
        } else {
            return false;
        }
    }
    return true;
}

inline void print_answer(const Answer& answer) {
    std::printf("pid %lu\nstatus %lu\n", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned long>(answer.status));
    for (const std::string& line : answer.headers) std::printf("header %s\n", line.c_str());
    std::printf("body %s\n", answer.body.c_str());
}

inline int failed(const char* step) {
    std::printf("pid %lu\nfailed %s %lu\n", static_cast<unsigned long>(GetCurrentProcessId()), step,
                static_cast<unsigned long>(GetLastError()));
    return 1;
}

// Runs `one` (a GET /ping returning true for 200 "2024125") on `count` threads at once.
template <typename One>
int run_concurrent(int count, One one) {
    struct Job {
        One* one;
        HANDLE go;
        LONG* answered;
    };
    LONG answered = 0;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Job job{&one, go, &answered};
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](void* parameter) -> DWORD {
                Job& shared = *static_cast<Job*>(parameter);
                WaitForSingleObject(shared.go, INFINITE);
                if ((*shared.one)()) InterlockedIncrement(shared.answered);
                return 0;
            },
            &job, 0, nullptr);
        if (thread != nullptr) threads.push_back(thread);
    }
    SetEvent(go);
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    CloseHandle(go);
    std::printf("pid %lu\nanswered %ld\n", static_cast<unsigned long>(GetCurrentProcessId()), answered);
    return 0;
}

}  // namespace marrowfen::clients
