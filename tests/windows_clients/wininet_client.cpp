// A test client on WinINet, the stack of desktop programs; see client_cases.hpp.
#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <string>

#include "client_cases.hpp"

namespace {

using namespace marrowfen::clients;

struct Handle {
    HINTERNET value = nullptr;
    explicit Handle(HINTERNET handle) : value(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value != nullptr) InternetCloseHandle(value);
    }
};

// No cache, no cookies, no automatic redirects or authentication: the answer as the service sent it.
constexpr DWORD REQUEST_FLAGS = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTO_REDIRECT |
                                INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_NO_UI | INTERNET_FLAG_PRAGMA_NOCACHE;

HINTERNET open_session() {
    return InternetOpenW(L"marrowfen-wininet-client", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
}

bool exchange(const RequestCase& request, Answer& answer, const char*& step) {
    step = "open";
    Handle session(open_session());
    if (session.value == nullptr) return false;
    step = "connect";
    Handle connection(
        InternetConnectW(session.value, L"127.0.0.1", 47890, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (connection.value == nullptr) return false;
    step = "open-request";
    Handle handle(HttpOpenRequestW(connection.value, request.method.c_str(), request.target.c_str(),
                                   L"HTTP/1.1", nullptr, nullptr, REQUEST_FLAGS, 0));
    if (handle.value == nullptr) return false;
    for (const std::wstring& header : request.headers) {
        step = "add-header";
        if (!HttpAddRequestHeadersW(handle.value, header.c_str(), static_cast<DWORD>(-1),
                                    HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
            return false;
        }
    }
    step = "send";
    void* body = request.has_body ? const_cast<char*>(request.body.data()) : nullptr;
    if (!HttpSendRequestW(handle.value, nullptr, 0, body, static_cast<DWORD>(request.body.size())))
        return false;
    step = "status";
    DWORD size = sizeof answer.status;
    if (!HttpQueryInfoW(handle.value, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &answer.status, &size,
                        nullptr)) {
        return false;
    }
    size = 0;
    HttpQueryInfoW(handle.value, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &size, nullptr);
    std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
    step = "headers";
    if (!HttpQueryInfoW(handle.value, HTTP_QUERY_RAW_HEADERS_CRLF, block.data(), &size, nullptr))
        return false;
    block.resize(size / sizeof(wchar_t));
    answer.headers = header_lines(block);
    step = "read";
    for (;;) {
        char buffer[4096];
        DWORD read = 0;
        if (!InternetReadFile(handle.value, buffer, sizeof buffer, &read)) return false;
        if (read == 0) break;
        answer.body.append(buffer, read);
    }
    return true;
}

bool ping_answered() {
    RequestCase ping{L"GET", L"/ping", {}, {}, false};
    Answer answer;
    const char* step = nullptr;
    return exchange(ping, answer, step) && answer.status == 200 && answer.body == "2024125";
}

int hang_up_start() {
    Handle session(open_session());
    Handle connection(
        InternetConnectW(session.value, L"127.0.0.1", 47890, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    Handle handle(HttpOpenRequestW(connection.value, L"POST", L"/start", L"HTTP/1.1", nullptr, nullptr,
                                   REQUEST_FLAGS, 0));
    if (handle.value == nullptr) return failed("open-request");
    const wchar_t* type = L"Content-Type: application/json\r\n";
    HttpAddRequestHeadersW(handle.value, type, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD);
    INTERNET_BUFFERSW buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = 64;
    if (!HttpSendRequestExW(handle.value, &buffers, nullptr, 0, 0)) return failed("send");
    DWORD written = 0;
    if (!InternetWriteFile(handle.value, "{\"path\":\"C", 10, &written)) return failed("write");
    std::printf("pid %lu\nhung up\n", static_cast<unsigned long>(GetCurrentProcessId()));
    return 0;  // the handles close here, with 54 bytes of the body unsent
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "request") {
        RequestCase request;
        if (!parse_request(argc, argv, request)) return 2;
        Answer answer;
        const char* step = nullptr;
        if (!exchange(request, answer, step)) return failed(step);
        print_answer(answer);
        return 0;
    }
    if (verb == "concurrent" && argc == 3) return run_concurrent(std::atoi(argv[2]), ping_answered);
    if (verb == "hang-up-start") return hang_up_start();
    return 2;
}
