// A test client on WinHTTP, the stack of Windows services and tools; see client_cases.hpp.
#include <windows.h>
#include <winhttp.h>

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
        if (value != nullptr) WinHttpCloseHandle(value);
    }
};

// One request on a session of its own; false with the failed step in `step`.
bool exchange(const RequestCase& request, Answer& answer, const char*& step) {
    step = "open";
    Handle session(WinHttpOpen(L"marrowfen-winhttp-client", WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.value == nullptr) return false;
    step = "connect";
    Handle connection(WinHttpConnect(session.value, L"127.0.0.1", 47890, 0));
    if (connection.value == nullptr) return false;
    step = "open-request";
    Handle handle(WinHttpOpenRequest(connection.value, request.method.c_str(), request.target.c_str(),
                                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (handle.value == nullptr) return false;
    for (const std::wstring& header : request.headers) {
        step = "add-header";
        if (!WinHttpAddRequestHeaders(handle.value, header.c_str(), static_cast<DWORD>(-1),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            return false;
        }
    }
    step = "send";
    void* body = request.has_body ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    const auto length = static_cast<DWORD>(request.body.size());
    if (!WinHttpSendRequest(handle.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length, 0))
        return false;
    step = "receive";
    if (!WinHttpReceiveResponse(handle.value, nullptr)) return false;
    DWORD size = sizeof answer.status;
    step = "status";
    if (!WinHttpQueryHeaders(handle.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &answer.status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return false;
    }
    size = 0;
    WinHttpQueryHeaders(handle.value, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
    step = "headers";
    if (!WinHttpQueryHeaders(handle.value, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             block.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        return false;
    }
    block.resize(size / sizeof(wchar_t));
    answer.headers = header_lines(block);
    step = "read";
    for (;;) {
        char buffer[4096];
        DWORD read = 0;
        if (!WinHttpReadData(handle.value, buffer, sizeof buffer, &read)) return false;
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
    Handle session(WinHttpOpen(L"marrowfen-winhttp-client", WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    Handle connection(WinHttpConnect(session.value, L"127.0.0.1", 47890, 0));
    Handle handle(WinHttpOpenRequest(connection.value, L"POST", L"/start", nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (handle.value == nullptr) return failed("open-request");
    const wchar_t* type = L"Content-Type: application/json";
    if (!WinHttpSendRequest(handle.value, type, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 64, 0))
        return failed("send");
    DWORD written = 0;
    if (!WinHttpWriteData(handle.value, "{\"path\":\"C", 10, &written)) return failed("write");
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
