/*
 * Lets the connection fuzz targets drive the service's own routing without launching what an input
 * names, and judges the text that comes back. Both harmless_routes and start_body_status go
 * through harmless_start, so the answer a target expects and the one it is served come from the
 * same code. make_socket_pair supplies the two connected ends for one input. The text checks keep
 * no state and report by return value, while setup errors abort through fail.
 */
#include "fuzz_support.hpp"

#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "service/hub/api/router.hpp"
#include "service/hub/start_body/start_body.hpp"

namespace marrowfen::fuzz {

namespace asio = boost::asio;

// Bytes outside printable ASCII are written as \xNN, and so is the backslash itself, so an escape
// in the output cannot be confused with input text. At most 2000 bytes of detail are shown.
void fail(const char* target, const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %s", target, what);
    if (!detail.empty()) {
        std::fprintf(stderr, ": ");
        for (const char c : detail.substr(0, 2000)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7f && c != '\\') {
                std::fputc(c, stderr);
            } else {
                std::fprintf(stderr, "\\x%02x", byte);
            }
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

namespace {

// The body that takes the place of a start body that decodes.
std::string harmless_start_body() {
    return "{\"path\":\"" + std::string(ABSENT_PROGRAM) + "\",\"arg\":\"\"}";
}

// Decoding serves only as a test here. A body that decodes is swapped for the harmless one; any
// other goes on unchanged, so its refusal is the real one.
hub::BodyStep harmless_start(const hub::RequestHead& head, std::string_view body) {
    if (hub::decode_start_params(head.content_type, body)) {
        // Static, so it is built once and stays alive after the return, whatever the step keeps of
        // it.
        static const std::string replacement = harmless_start_body();
        return hub::route_start_body(head, replacement);
    }
    return hub::route_start_body(head, body);
}

}  // namespace

hub::SharedRoutes harmless_routes(const asio::any_io_executor& executor) {
    hub::Routes routes = hub::route_table(executor);
    // The swap has to happen before the table is moved into its shared const form, after which it
    // can no longer be changed.
    routes.route_body = harmless_start;
    return std::make_shared<const hub::Routes>(std::move(routes));
}

unsigned start_body_status(const hub::RequestHead& head, std::string_view body) {
    const hub::BodyStep step = harmless_start(head, body);
    // A Response here is an answer already settled, such as a refusal; any other step goes on to
    // the start itself.
    if (const auto* response = std::get_if<hub::Response>(&step)) return response->status;
    return 200;  // handle_start answers 200, also when the launch fails
}

SocketPair make_socket_pair(asio::io_context& io) {
    std::array<int, 2> fds{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) {
        fail("fuzz_support", "socketpair failed");
    }
    // assign() records the protocol it is told without asking the descriptor, so a Unix-domain
    // stream can pose as the TCP socket. Reads, writes and shutdown behave alike; TCP options
    // would not work on it.
    SocketPair pair{asio::ip::tcp::socket(io), asio::local::stream_protocol::socket(io)};
    boost::system::error_code ec;
    pair.service.assign(asio::ip::tcp::v4(), fds[0], ec);
    if (ec) fail("fuzz_support", "assign of the service's end failed");
    pair.peer.assign(asio::local::stream_protocol(), fds[1], ec);
    if (ec) fail("fuzz_support", "assign of the peer's end failed");
    pair.service.non_blocking(true, ec);
    pair.peer.non_blocking(true, ec);
    return pair;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is not a number, hence the test at the end.
bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (!is_digit(c)) return false;
    }
    return !text.empty();
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
    for (const auto choice : choices) {
        if (text == choice) return true;
    }
    return false;
}

}  // namespace

// The length is checked first, so every fixed position used below lies inside the text.
bool is_imf_fixdate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": day-name "," SP 2DIGIT SP month SP 4DIGIT SP hh:mm:ss SP "GMT"
    if (text.size() != 29) return false;
    if (!one_of(text.substr(0, 3), {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"})) return false;
    if (text.substr(3, 2) != ", " || !all_digits(text.substr(5, 2)) || text[7] != ' ') return false;
    if (!one_of(text.substr(8, 3),
                {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}))
        return false;
    if (text[11] != ' ' || !all_digits(text.substr(12, 4)) || text[16] != ' ') return false;
    if (!all_digits(text.substr(17, 2)) || text[19] != ':' || !all_digits(text.substr(20, 2)) ||
        text[22] != ':' || !all_digits(text.substr(23, 2)))
        return false;
    // The digits were checked above, so these values lie between 0 and 99. Only ranges are tested:
    // "31 Feb" passes, and the weekday is not compared with the date. Second 60 allows for a leap
    // second.
    const int day = (text[5] - '0') * 10 + (text[6] - '0');
    const int hour = (text[17] - '0') * 10 + (text[18] - '0');
    const int minute = (text[20] - '0') * 10 + (text[21] - '0');
    const int second = (text[23] - '0') * 10 + (text[24] - '0');
    return day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60 && text.substr(25) == " GMT";
}

bool is_lower_case_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || is_digit(c) ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_known_status(unsigned status) {
    switch (status) {
        case 200:
        case 400:
        case 403:
        case 405:
        case 413:
        case 414:
        case 415:
        case 431:
            return true;
        default:
            return false;
    }
}

// Folds ASCII letters only and ignores the locale; other bytes must be equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// 18 digits stay below 10^18, which fits a 64-bit size_t, so the sum cannot overflow. Leading
// zeros are accepted: "007" gives 7. On false, number keeps its old value.
bool parse_decimal(std::string_view text, std::size_t& number) {
    if (!all_digits(text) || text.size() > 18) return false;
    number = 0;
    for (const char c : text) number = number * 10 + static_cast<std::size_t>(c - '0');
    return true;
}

}  // namespace marrowfen::fuzz
