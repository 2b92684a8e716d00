#include "service/hub/http/http1/request_parser.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstdint>
#include <cstring>
#include <limits>

#include "service/hub/http/local_request.hpp"

namespace marrowfen::hub {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Beast counts its header limit per part of the head; the session enforces the real limit over the
// whole head, so Beast's own may never cut in first.
constexpr std::uint32_t BEAST_HEADER_LIMIT = std::numeric_limits<std::uint32_t>::max();

std::string to_string(beast::string_view text) { return std::string(text.data(), text.size()); }

// Which bytes the plain path takes where: a method or field name (tchar of RFC 7230 section 3.2.6,
// as the general parser reads them), a request target (visible ASCII), and a field value (visible
// ASCII, SP and HTAB). A table lookup is the cheapest test per byte.
enum CharClass : unsigned char { TOKEN = 1, TARGET = 2, VALUE = 4 };

constexpr std::array<unsigned char, 256> CHAR_CLASSES = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0x21; c < 0x7f; ++c) classes[c] = TARGET | VALUE;
    classes[' '] = classes['\t'] = VALUE;
    for (int c = '0'; c <= '9'; ++c) classes[c] |= TOKEN;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] |= TOKEN;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= TOKEN;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) classes[static_cast<unsigned char>(c)] |= TOKEN;
    return classes;
}();

// The end of the run of bytes of `kind` that starts at `p`.
const char* skip_class(const char* p, const char* end, CharClass kind) {
    while (p != end && (CHAR_CLASSES[static_cast<unsigned char>(*p)] & kind) != 0) ++p;
    return p;
}

// Whether each of the eight bytes in `word` is visible ASCII or SP (0x20 to 0x7e). A byte below 0x20
// sets its high bit when 0x20 is taken from it, 0x7f when 1 is added, and one above it has it set
// already; while no byte is out of range, no lane borrows or carries into the next.
constexpr bool all_printable(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    return (((word - ONES * 0x20) | (word + ONES) | word) & HIGH_BITS) == 0;
}

static_assert(all_printable(0x7e7e7e7e20202020) && all_printable(0x217e207e217e207e));
static_assert(!all_printable(0x7e7e7e7e2020201f) && !all_printable(0x7f7e7e7e20202020));
static_assert(!all_printable(0x2020202080202020) && !all_printable(0x2020202020092020));

// A field value's bytes, eight at a time while they are all printable.
const char* skip_value(const char* p, const char* end) {
    for (std::uint64_t word = 0; end - p >= 8; p += 8) {
        std::memcpy(&word, p, sizeof word);
        if (!all_printable(word)) break;
    }
    return skip_class(p, end, VALUE);
}

// Fields the plain path handles as on_field_impl does, named by what the general parser would
// have named them. Fields that frame a body or that the general parser checks itself send the head
// there (nullopt); every other field is unknown to both.
std::optional<http::field> plain_field(std::string_view name) {
    const auto is = [&](std::string_view known) { return beast::iequals(name, known); };
    switch (name.size()) {
        case 4:
            if (is("host")) return http::field::host;
            break;
        case 6:
            if (is("origin")) return http::field::origin;
            if (is("expect")) return http::field::expect;
            break;
        case 7:
            if (is("upgrade")) return std::nullopt;
            break;
        case 10:
            if (is("connection")) return http::field::connection;
            break;
        case 12:
            if (is("content-type")) return http::field::content_type;
            break;
        case 14:
            if (is("content-length")) return std::nullopt;
            if (is("sec-fetch-site")) return http::field::sec_fetch_site;
            break;
        case 16:
            if (is("proxy-connection")) return std::nullopt;
            break;
        case 17:
            if (is("transfer-encoding")) return std::nullopt;
            break;
        default:
            break;
    }
    return http::field::unknown;
}

}  // namespace

Http1RequestParser::Http1RequestParser() {
    header_limit(BEAST_HEADER_LIMIT);
    // Bodies are limited by the session where they are kept; a skipped body may have any length.
    body_limit(boost::none);
}

std::size_t Http1RequestParser::take_plain_head(std::string_view bytes) {
    if (plain_tried_) return 0;
    plain_tried_ = true;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    const auto left = [&] { return static_cast<std::size_t>(end - p); };
    const auto give_up = [this] {
        head_ = {};
        version_ = 11;
        connection_close_ = connection_keep_alive_ = expects_continue_ = false;
        return std::size_t{0};
    };

    // request-line = method SP origin-form SP "HTTP/1." ("0" / "1") CRLF
    const char* const method = p;
    p = skip_class(p, end, TOKEN);
    if (p == method || p == end || *p != ' ') return give_up();
    const std::string_view method_text(method, static_cast<std::size_t>(p - method));
    const char* const target = ++p;
    p = skip_class(p, end, TARGET);
    const auto target_size = static_cast<std::size_t>(p - target);
    if (target_size == 0 || target_size >= MAX_REQUEST_TARGET || left() < 11 || *p != ' ') return give_up();
    const std::string_view version_text(p + 1, 10);
    int version = 0;
    if (version_text == "HTTP/1.1\r\n") {
        version = 11;
    } else if (version_text == "HTTP/1.0\r\n") {
        version = 10;
    } else {
        return give_up();
    }
    p += 11;
    beast::error_code ec;
    on_request_impl(http::verb::unknown, method_text, {target, target_size}, version, ec);
    if (ec) return give_up();

    // header-field = field-name ":" OWS field-value OWS CRLF, without obsolete line folding
    for (;;) {
        if (left() < 2) return give_up();
        if (p[0] == '\r' && p[1] == '\n') break;
        const char* const name = p;
        p = skip_class(p, end, TOKEN);
        if (p == name || p == end || *p != ':') return give_up();
        const std::string_view name_text(name, static_cast<std::size_t>(p - name));
        ++p;
        while (p != end && (*p == ' ' || *p == '\t')) ++p;
        const char* const value = p;
        p = skip_value(p, end);
        const char* value_end = p;
        while (value_end != value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
        // A folded line goes to the general parser too: it starts with SP or HTAB, which is no field
        // name.
        if (left() < 2 || p[0] != '\r' || p[1] != '\n') return give_up();
        p += 2;
        const std::string_view value_text(value, static_cast<std::size_t>(value_end - value));
        const std::optional<http::field> field = plain_field(name_text);
        if (!field) return give_up();
        if (*field == http::field::connection && !beast::iequals(value_text, "close") &&
            !beast::iequals(value_text, "keep-alive")) {
            return give_up();
        }
        on_field_impl(*field, name_text, value_text, ec);
        if (ec) return give_up();
    }
    plain_ = true;
    return bytes.size() - left() + 2;
}

bool Http1RequestParser::client_wants_keep_alive() const {
    if (connection_close_) return false;
    return version_ >= 11 || connection_keep_alive_;
}

void Http1RequestParser::collect_body(std::size_t limit) {
    collecting_ = true;
    body_limit_ = limit;
}

void Http1RequestParser::skip_body() { collecting_ = false; }

void Http1RequestParser::on_request_impl(http::verb, beast::string_view method_text,
                                         beast::string_view target, int version, beast::error_code& ec) {
    if (target.size() >= MAX_REQUEST_TARGET) {
        target_too_long_ = true;
        ec = http::error::bad_target;
        return;
    }
    head_.method = to_string(method_text);
    head_.target = to_string(target);
    version_ = version;
}

void Http1RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
    ec = http::error::bad_version;  // never called for a request parser
}

void Http1RequestParser::on_field_impl(http::field name, beast::string_view, beast::string_view value,
                                       beast::error_code&) {
    switch (name) {
        case http::field::host:
            // With several Host fields, a foreign one is what the guard must see.
            if (!head_.host || (is_local_host(*head_.host) && !is_local_host(value)))
                head_.host = to_string(value);
            break;
        case http::field::content_type:
            if (!head_.content_type) head_.content_type = to_string(value);
            break;
        case http::field::origin:
            if (!head_.origin) head_.origin = to_string(value);
            break;
        case http::field::sec_fetch_site:
            if (!head_.sec_fetch_site || is_user_initiated_fetch(*head_.sec_fetch_site))
                head_.sec_fetch_site = to_string(value);
            break;
        case http::field::connection:
            for (const auto& token : http::opt_token_list{value}) {
                if (beast::iequals(token, "close")) connection_close_ = true;
                if (beast::iequals(token, "keep-alive")) connection_keep_alive_ = true;
            }
            break;
        case http::field::expect:
            if (beast::iequals(value, "100-continue")) expects_continue_ = true;
            break;
        case http::field::transfer_encoding:
            transfer_encoding_seen_ = true;
            break;
        default:
            break;
    }
}

void Http1RequestParser::on_header_impl(beast::error_code& ec) {
    // A request body whose length cannot be known (a transfer coding that does not end in chunked)
    // must not be guessed at: RFC 7230 section 3.3.3 asks for 400 and a closed connection.
    if (transfer_encoding_seen_ && !chunked()) ec = http::error::bad_transfer_encoding;
}

void Http1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

std::size_t Http1RequestParser::on_body_impl(beast::string_view data, beast::error_code& ec) {
    return take_body_bytes(data, ec);
}

void Http1RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                                   beast::error_code& ec) {
    return take_body_bytes(data, ec);
}

void Http1RequestParser::on_finish_impl(beast::error_code&) {}

std::size_t Http1RequestParser::take_body_bytes(beast::string_view data, beast::error_code& ec) {
    if (!collecting_) return data.size();
    if (data.size() > body_limit_ - body_.size()) {
        body_too_large_ = true;
        ec = http::error::body_limit;
        return 0;
    }
    body_.append(data.data(), data.size());
    return data.size();
}

}  // namespace marrowfen::hub
