// libFuzzer target for a connection's HTTP/1 request path: the input is what a peer sends on one
// connection, pipelined heads and bodies alike, before it shuts its side down; serve_connection
// serves it with the real route table over a socket pair. Beyond the sanitizers it checks that
// every answer is well-formed (status line, lower-case fields, one content-length that frames the
// body, a date), and, for the requests this file's own strict reading of HTTP/1.1 delimits, that
// each is answered once, in order, with the status and framing the service gives it; once the
// input leaves that strict form, only the shape of the answers and where the connection may end are
// checked.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "service/hub/api/router.hpp"
#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/http1/request_parser.hpp"
#include "service/hub/http/http1/session.hpp"
#include "service/hub/http/http2/connection.hpp"
#include "service/hub/http/serve_connection.hpp"
#include "service/hub/start_body/start_body.hpp"

namespace {

namespace asio = boost::asio;
namespace hub = marrowfen::hub;
using marrowfen::fuzz::iequals;

constexpr const char* TARGET = "http1_fuzz";

// Binds the target name. Being noreturn, it lets callers such as parse_answer go on as if the
// failed condition cannot hold.
[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    marrowfen::fuzz::fail(TARGET, what, detail);
}

// ---- The peer's requests, as far as a strict reading delimits them ----

enum class ConnectionField { none, keep_alive, close };

// What one delimited request must get back. expect_answers appends these in request order, and
// check_answers takes them from the output in the same order.
struct ExpectedAnswer {
    unsigned status;
    int version;  // 10 or 11
    bool omit_body;
    bool continue_first;  // a 100 Continue comes before it
    ConnectionField connection;
};

// At most one of `closes` and `tail` is set. With neither, the input ended exactly between two
// requests, and the output must end with the last expected answer.
struct Expectation {
    std::vector<ExpectedAnswer> answers;
    bool closes = false;      // the last expected answer ends the connection
    std::size_t tail_at = 0;  // where the bytes this reading cannot delimit begin
    bool tail = false;        // there are such bytes
};

// Bytes from 0x80 up match none of the ranges whether char is signed or not, so they never count
// as token characters.
bool is_tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

// Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
// unsigned, they fail the upper one. An empty text is refused too.
bool is_visible(std::string_view text) {
    for (const char c : text) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return !text.empty();
}

// Strips spaces and tabs only, so a stray CR or LF stays in and fails the later character checks.
// The result is a view into the caller's buffer, empty if the text was all blanks.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Unlike is_visible, this accepts an empty text, since a field may have no value. Control bytes, a
// lone CR or LF and bytes from 0x80 up are refused.
bool is_field_value(std::string_view text) {
    for (const char c : text) {
        if ((c < 0x21 || c > 0x7e) && c != ' ' && c != '\t') return false;
    }
    return true;
}

// A Connection value as a list of tokens, without empty elements.
bool connection_tokens(std::string_view value, bool& close, bool& keep_alive) {
    // An empty element ends the reading with false, so "close,,x", "close," and an empty value all
    // leave the strict form. The flags may already be set by then, which is harmless because
    // parse_head drops the whole head. Unknown tokens such as "x" are accepted and change nothing.
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view token = trim(value.substr(0, comma));
        if (!is_token(token)) return false;
        if (iequals(token, "close")) close = true;
        if (iequals(token, "keep-alive")) keep_alive = true;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

// The -1 for any other character is what ends the digit loop in read_chunked.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two failures lead to different expectations: a truncated body still gets an exact answer in
// expect_answers, while an unclear one moves its whole request into the tail.
enum class Chunked { complete, truncated, unclear };

// CRLF at `pos`: taken, cut off by the end of the input, or something else.
Chunked take_crlf(std::string_view input, std::size_t& pos) {
    // Near the end of the input `next` is shorter than two bytes and is compared with an equally
    // short start of CRLF. So nothing or a lone "\r" at the end is truncated, while "\n" or "\rX"
    // is unclear. `pos` must not exceed the input's size, or substr throws, and it moves only on
    // success.
    const std::string_view next = input.substr(pos, 2);
    if (next != std::string_view("\r\n").substr(0, next.size())) return Chunked::unclear;
    if (next.size() < 2) return Chunked::truncated;
    pos += 2;
    return Chunked::complete;
}

// A chunked body in its plainest form: sizes of at most six hex digits without extensions, and no
// trailer fields.
Chunked read_chunked(std::string_view input, std::size_t& pos, std::string& body) {
    // For "3\r\nabc\r\n0\r\n\r\n" the first turn reads size 3, takes the CRLF, appends "abc" and
    // takes the CRLF after it; the second reads size 0, and the last CRLF completes the body with
    // `pos` just past it.
    for (;;) {
        std::size_t size = 0;
        std::size_t digits = 0;
        while (pos + digits < input.size() && hex_value(input[pos + digits]) >= 0) {
            size = size * 16 + static_cast<std::size_t>(hex_value(input[pos + digits]));
            // The seventh digit gives up, leading zeros included, so `size` stays at or below
            // 0xffffff and the multiplication cannot overflow.
            if (++digits > 6) return Chunked::unclear;
        }
        // This comes before the test for no digits, so that an input ending where a size is due
        // counts as cut off and not as malformed.
        if (pos + digits == input.size()) return Chunked::truncated;
        if (digits == 0) return Chunked::unclear;
        pos += digits;
        if (const Chunked line = take_crlf(input, pos); line != Chunked::complete) return line;
        // The last chunk has no data, so its closing CRLF must follow at once. A trailer field in
        // that place makes take_crlf return unclear.
        if (size == 0) return take_crlf(input, pos);
        // The subtraction cannot wrap, because `pos` never passes the end of the input.
        if (input.size() - pos < size) return Chunked::truncated;
        body.append(input.substr(pos, size));
        pos += size;
        if (const Chunked end = take_crlf(input, pos); end != Chunked::complete) return end;
    }
}

// `head` is the type the route table takes, so expect_answers can hand it straight to
// route_request; the other members decide framing and persistence. In a head that parse_head
// returns, `close` and `keep_alive` are never both true, nor is `chunked` ever set together with
// `content_length`.
struct ParsedHead {
    hub::RequestHead head;
    int version = 11;
    bool close = false;
    bool keep_alive = false;
    bool expects_continue = false;
    std::optional<std::size_t> content_length;
    bool chunked = false;
};

// One head in the strict form, CRLF line ends and all; nullopt when it is not in that form.
std::optional<ParsedHead> parse_head(std::string_view head) {
    ParsedHead parsed;
    // Always found: the caller's slice keeps the CRLF that ends the last line, so a request
    // without fields arrives as "GET / HTTP/1.1\r\n" and leaves `fields` empty.
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    // A further space ends up in `version`, which then equals neither literal: "GET /a b HTTP/1.1"
    // gives "b HTTP/1.1" and is refused. Two spaces after the method give an empty target, which
    // is_visible refuses.
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    // A target of 8192 bytes or more leaves the strict form, so no particular status is expected
    // for it.
    if (!is_token(method) || !is_visible(target) || target.size() >= 8192) return std::nullopt;
    if (version == "HTTP/1.1") {
        parsed.version = 11;
    } else if (version == "HTTP/1.0") {
        parsed.version = 10;
    } else {
        return std::nullopt;
    }
    parsed.head.method = std::string(method);
    parsed.head.target = std::string(target);

    std::string_view fields = head.substr(line_end + 2);
    bool seen_connection = false;
    bool seen_expect = false;
    bool seen_transfer_encoding = false;
    while (!fields.empty()) {
        const std::size_t end = fields.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view field = fields.substr(0, end);
        fields.remove_prefix(end + 2);
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = field.substr(0, colon);
        const std::string_view raw_value = field.substr(colon + 1);
        // The name is checked untrimmed, so "Host : x" and a continuation line that starts with a
        // blank are both refused.
        if (!is_token(name) || !is_field_value(raw_value)) return std::nullopt;
        const std::string value(trim(raw_value));
        // Fills a slot the first time and reports a repeat as false, so a duplicate of any of
        // these four fields takes the head out of the strict form.
        const auto once = [](auto& slot, const std::string& text) {
            if (slot) return false;
            slot = text;
            return true;
        };
        if (iequals(name, "host")) {
            if (!once(parsed.head.host, value)) return std::nullopt;
        } else if (iequals(name, "content-type")) {
            if (!once(parsed.head.content_type, value)) return std::nullopt;
        } else if (iequals(name, "origin")) {
            if (!once(parsed.head.origin, value)) return std::nullopt;
        } else if (iequals(name, "sec-fetch-site")) {
            if (!once(parsed.head.sec_fetch_site, value)) return std::nullopt;
        } else if (iequals(name, "connection")) {
            // The separate flag is needed because a value such as "x" sets neither `close` nor
            // `keep_alive`, and a second field would otherwise go unnoticed.
            if (seen_connection || !connection_tokens(value, parsed.close, parsed.keep_alive))
                return std::nullopt;
            seen_connection = true;
        } else if (iequals(name, "expect")) {
            if (seen_expect) return std::nullopt;
            seen_expect = true;
            // Other expectations, and any sent with HTTP/1.0, are accepted and then ignored: no
            // 100 Continue is expected for them.
            parsed.expects_continue = iequals(value, "100-continue") && parsed.version == 11;
        } else if (iequals(name, "content-length")) {
            std::size_t length = 0;
            // Nine digits keep the length below 1,000,000,000. A longer value, a list such as "5,
            // 5" or a second field makes the head unclear.
            if (parsed.content_length || value.size() > 9 || !marrowfen::fuzz::parse_decimal(value, length))
                return std::nullopt;
            parsed.content_length = length;
        } else if (iequals(name, "transfer-encoding")) {
            // Only the single coding "chunked" on HTTP/1.1 has a framing that read_chunked can
            // follow; "gzip, chunked" is left to the tail.
            if (seen_transfer_encoding || !iequals(value, "chunked") || parsed.version != 11)
                return std::nullopt;
            seen_transfer_encoding = true;
            parsed.chunked = true;
        } else if (iequals(name, "proxy-connection") || iequals(name, "upgrade")) {
            return std::nullopt;  // fields Beast reads for itself
        }
    }
    // Tested after the loop because the two fields may come in either order.
    if (parsed.chunked && parsed.content_length) return std::nullopt;
    if (parsed.close && parsed.keep_alive) return std::nullopt;
    return parsed;
}

// Walks the input one request at a time and stops in one of three ways: at a clean end, at a
// request it cannot delimit, or after an answer that closes the connection, since whatever follows
// that one gets no answer.
Expectation expect_answers(std::string_view input) {
    Expectation expected;
    std::size_t pos = 0;
    // Callers pass the start of the request, even when `pos` has already moved into its body, so
    // that the tail holds the request whole. The answers collected before it stay and are still
    // checked exactly.
    const auto unclear = [&](std::size_t at) {
        expected.tail = true;
        expected.tail_at = at;
        return expected;
    };
    for (;;) {
        // Empty lines before a request line are skipped, whether they end in CRLF or a bare LF. An
        // input of nothing but such lines therefore expects no answer at all.
        for (;;) {
            if (input.substr(pos, 2) == "\r\n") {
                pos += 2;
            } else if (input.substr(pos, 1) == "\n") {
                pos += 1;
            } else {
                break;
            }
        }
        if (pos == input.size()) return expected;
        const std::size_t start = pos;
        const std::size_t head_end = input.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return unclear(start);
        // The two extra bytes keep the CRLF of the last line, so that parse_head finds every line
        // ended alike.
        const std::string_view head_text = input.substr(pos, head_end + 2 - pos);
        // Heads above half the limit go to the tail, so no exact answer is claimed for heads near
        // the size limit.
        if (head_text.size() > hub::MAX_REQUEST_HEAD / 2) return unclear(start);
        std::optional<ParsedHead> parsed = parse_head(head_text);
        if (!parsed) return unclear(start);
        pos = head_end + 4;
        // An HTTP/1.1 request carries exactly one Host; the HTTP layer refuses one without, and a
        // second is already outside the strict form.
        if (parsed->version == 11 && !parsed->head.host) {
            expected.answers.push_back(ExpectedAnswer{.status = 400,
                                                      .version = 11,
                                                      .omit_body = false,
                                                      .continue_first = false,
                                                      .connection = ConnectionField::close});
            expected.closes = true;
            return expected;
        }

        // The service's own route table is asked, so a changed route changes the expectation with
        // it. What is tested here is that the connection passes the table's status on and frames
        // it properly.
        const hub::RouteStep step = hub::route_request(parsed->head);
        // A chunked body counts even if it holds only the zero chunk, whereas "content-length: 0"
        // means no body.
        const bool body_pending = parsed->chunked || parsed->content_length.value_or(0) > 0;
        std::string body;
        bool complete = true;
        if (parsed->chunked) {
            switch (read_chunked(input, pos, body)) {
                case Chunked::complete:
                    break;
                case Chunked::truncated:
                    // `pos` may now stand inside the body, but it is not read again: each branch
                    // below clears `keep_alive` for an incomplete body, which ends the loop.
                    complete = false;
                    break;
                case Chunked::unclear:
                    return unclear(start);
            }
        } else if (parsed->content_length) {
            const std::size_t length = *parsed->content_length;
            // With a length of 10 and 4 bytes left, `complete` is false, `body` gets those 4 bytes
            // and `pos` goes to the end.
            complete = input.size() - pos >= length;
            body = std::string(input.substr(pos, length));
            pos = complete ? pos + length : input.size();
        }

        // The status 200 remains for a step that is neither a ReadBody nor a Response.
        ExpectedAnswer answer{.status = 200,
                              .version = parsed->version,
                              .omit_body = parsed->head.method == "HEAD",
                              .continue_first = false,
                              .connection = ConnectionField::none};
        // HTTP/1.1 persists unless the peer says close; HTTP/1.0 closes unless it says keep-alive.
        bool keep_alive = !parsed->close && (parsed->version == 11 || parsed->keep_alive);
        if (const auto* wanted = std::get_if<hub::ReadBody>(&step)) {
            // The declared length alone settles this refusal, before any body is read. So
            // `continue_first` stays false, and the connection closes because the body is left
            // unread.
            if (parsed->content_length && *parsed->content_length > wanted->limit) {
                answer.status = wanted->too_large.status;
                keep_alive = false;
            } else {
                // With "content-length: 0" there is nothing to wait for, so the peer's expectation
                // gets no interim answer.
                answer.continue_first = parsed->expects_continue && body_pending;
                if (!complete || body.size() > wanted->limit) {
                    // Only a chunked body can be over the limit here, as a larger declared length
                    // was refused above. Being too large takes precedence over being cut off.
                    answer.status = body.size() > wanted->limit ? 413 : 400;
                    keep_alive = false;
                } else {
                    answer.status = marrowfen::fuzz::start_body_status(parsed->head, body);
                }
            }
        } else {
            if (const auto* response = std::get_if<hub::Response>(&step)) answer.status = response->status;
            // The answer here does not depend on the body. A whole body is skipped and the next
            // request is read from behind it, but a peer waiting for 100 Continue gets none, and a
            // body cut off has no request after it, so both of these close.
            if (body_pending && (parsed->expects_continue || !complete)) keep_alive = false;
        }
        // The field appears only where it differs from the version's default or announces the end:
        // an HTTP/1.1 answer that keeps the connection open carries none, an HTTP/1.0 one says
        // keep-alive.
        if (!keep_alive) {
            answer.connection = ConnectionField::close;
        } else if (parsed->version == 10) {
            answer.connection = ConnectionField::keep_alive;
        }
        expected.answers.push_back(answer);
        if (!keep_alive) {
            expected.closes = true;
            return expected;
        }
    }
}

// ---- The service's answers ----

struct ParsedAnswer {
    int version = 11;
    unsigned status = 0;
    // A view into the output, valid only while that string is left unchanged.
    std::optional<std::string_view> connection;
    bool content_type = false;
    std::size_t content_length = 0;
    std::size_t size = 0;  // bytes of the answer, head and body
};

// One answer at the start of `output`; `omit_body` for the answer to HEAD, and nullopt to judge by
// what follows. Fails the input on anything malformed.
ParsedAnswer parse_answer(std::string_view output, std::optional<bool> omit_body) {
    const std::size_t head_end = output.find("\r\n\r\n");
    if (head_end == std::string_view::npos) fail("answer head not complete", output);
    const std::string_view head = output.substr(0, head_end + 2);
    ParsedAnswer answer;
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    if (line.starts_with("HTTP/1.1 ")) {
        answer.version = 11;
    } else if (line.starts_with("HTTP/1.0 ")) {
        answer.version = 10;
    } else {
        fail("bad status line", line);
    }
    std::size_t status = 0;
    // In "HTTP/1.1 200 OK" the digits are at 9 to 11 and the space at 12. The length test comes
    // first so that line[12] exists, and a line of exactly 13 bytes has no reason phrase.
    if (line.size() < 13 || line[12] != ' ' || !marrowfen::fuzz::parse_decimal(line.substr(9, 3), status))
        fail("bad status code", line);
    answer.status = static_cast<unsigned>(status);
    if (line.size() == 13) fail("no reason phrase", line);
    // Handled before the field checks, which would fail it for lacking a length and a date. The
    // whole head must match, so an interim answer is 25 bytes and carries no fields.
    if (answer.status == 100) {
        if (head != "HTTP/1.1 100 Continue\r\n") fail("bad interim answer", head);
        answer.size = head_end + 4;
        return answer;
    }
    if (!marrowfen::fuzz::is_known_status(answer.status)) fail("unknown status", line);

    std::string_view fields = head.substr(line_end + 2);
    bool has_length = false;
    bool has_date = false;
    while (!fields.empty()) {
        const std::size_t end = fields.find("\r\n");
        const std::string_view field = fields.substr(0, end);
        fields.remove_prefix(end + 2);
        // Exactly one space may follow the colon: a second one stays in `value`, where the
        // comparison with its trimmed form fails.
        const std::size_t colon = field.find(": ");
        if (colon == std::string_view::npos) fail("field without \": \"", field);
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = field.substr(colon + 2);
        if (!marrowfen::fuzz::is_lower_case_token(name)) fail("field name not a lower-case token", field);
        if (!is_field_value(value) || value != trim(value)) fail("bad field value", field);
        if (name == "content-length") {
            if (has_length) fail("two content-length fields", head);
            has_length = true;
            if (!marrowfen::fuzz::parse_decimal(value, answer.content_length))
                fail("bad content-length", field);
        } else if (name == "date") {
            if (has_date) fail("two date fields", head);
            has_date = true;
            if (!marrowfen::fuzz::is_imf_fixdate(value)) fail("date not an IMF-fixdate", field);
        } else if (name == "connection") {
            if (answer.connection) fail("two connection fields", head);
            if (value != "close" && value != "keep-alive") fail("bad connection field", field);
            answer.connection = value;
        } else if (name == "content-type") {
            if (answer.content_type) fail("two content-type fields", head);
            answer.content_type = true;
        } else {
            // The four names above are the complete list, so a field newly added to the service's
            // answers needs a branch here, or every input that draws it fails.
            fail("unexpected field", field);
        }
    }
    if (!has_length) fail("no content-length", head);
    if (!has_date) fail("no date", head);
    if (!answer.content_type) {
        // Only the HTTP layer's own refusal of a broken head has no content type, and it closes.
        if ((answer.status != 400 && answer.status != 414 && answer.status != 431) ||
            answer.content_length != 0 || answer.connection != "close")
            fail("answer without a content type is not a head refusal", head);
    }
    // An answer to HEAD keeps its declared length in `content_length` but contributes no body
    // bytes to `size`; otherwise the next answer would be looked for too far on.
    std::size_t body_size = answer.content_length;
    const std::string_view after = output.substr(head_end + 4);
    if (!omit_body) {
        // No body of this service begins like a status line.
        omit_body = answer.content_length > 0 &&
                    (after.size() < answer.content_length || after.starts_with("HTTP/1."));
    }
    if (*omit_body) body_size = 0;
    if (after.size() < body_size) fail("body shorter than its content-length", output);
    answer.size = head_end + 4 + body_size;
    return answer;
}

// Serves only the failure message in check_answers.
const char* connection_name(ConnectionField field) {
    switch (field) {
        case ConnectionField::none:
            return "none";
        case ConnectionField::keep_alive:
            return "keep-alive";
        case ConnectionField::close:
            return "close";
    }
    return "?";
}

// Works in two stages over one offset, `at`: exact comparison for the delimited requests, then
// looser checks for whatever the tail drew.
void check_answers(const Expectation& expected, std::string_view input, std::string_view output) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.answers.size(); ++i) {
        const ExpectedAnswer& wanted = expected.answers[i];
        // Tested before parsing, so that a missing answer is reported with the input that lacked
        // it and not as an incomplete head.
        if (at == output.size()) fail("a request delimited whole got no answer", input);
        ParsedAnswer answer = parse_answer(output.substr(at), wanted.omit_body);
        if (wanted.continue_first) {
            if (answer.status != 100) fail("no 100 Continue before the body was read", output.substr(at));
            at += answer.size;
            // The final answer follows the interim one directly. If it is another 100, the next
            // check catches it, just as it catches one that was not due.
            answer = parse_answer(output.substr(at), wanted.omit_body);
        }
        if (answer.status == 100) fail("100 Continue where none is due", output.substr(at));
        if (answer.status != wanted.status) {
            fail("status differs from the route table's", "wanted " + std::to_string(wanted.status) +
                                                              ", answer " +
                                                              std::string(output.substr(at, 200)));
        }
        if (answer.version != (wanted.version == 10 ? 10 : 11))
            fail("answer's HTTP version", output.substr(at));
        // parse_answer has let only "close" and "keep-alive" through, so the last case needs no
        // comparison.
        const ConnectionField got = !answer.connection              ? ConnectionField::none
                                    : *answer.connection == "close" ? ConnectionField::close
                                                                    : ConnectionField::keep_alive;
        if (got != wanted.connection) {
            fail("connection field differs", std::string("wanted ") + connection_name(wanted.connection) +
                                                 ", answer " + std::string(output.substr(at, 200)));
        }
        at += answer.size;
    }
    // After a closing answer, or when the whole input was delimited, the output must be used up to
    // the byte.
    if (expected.closes || !expected.tail) {
        if (at != output.size()) fail("bytes after the last answer", output.substr(at));
        return;
    }
    // The rest is not delimited here: each answer is well-formed, the connection ends with a closing
    // one or none, and there are no more answers than requests could have been sent.
    std::size_t lines = 1;
    // Each complete request holds at least one LF, so counting them bounds the requests from
    // above; the count starts at 1 to allow for a last one cut off before its LF. A tail of "GET
    // /\r\nX" allows two answers.
    for (const char c : input.substr(expected.tail_at)) lines += c == '\n' ? 1 : 0;
    std::size_t answers = 0;
    while (at < output.size()) {
        const ParsedAnswer answer = parse_answer(output.substr(at), std::nullopt);
        at += answer.size;
        // Interim answers are stepped over but not counted, since they come in addition to a
        // request's final answer.
        if (answer.status == 100) continue;
        if (++answers > lines) fail("more answers than requests", output);
        if (answer.connection == "close" && at != output.size()) fail("bytes after a closing answer", output);
    }
}

// ---- One connection ----

struct Harness {
    // Must stay the first member: the initializer of `routes` takes its executor, and members are
    // initialized in order of declaration.
    asio::io_context io{1};
    marrowfen::hub::SharedRoutes routes = marrowfen::fuzz::harmless_routes(io.get_executor());
    std::shared_ptr<hub::ConnectionTracker> tracker = hub::ConnectionTracker::create();
};

// Write errors end up in `ec` and are ignored, because the service may close before it has read
// everything, for instance after a refusal. The shutdown gives the service its end of input;
// without it, the service would be left waiting for more.
asio::awaitable<void> send_all(asio::local::stream_protocol::socket& peer, std::string_view input) {
    boost::system::error_code ec;
    co_await asio::async_write(peer, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
    peer.shutdown(asio::socket_base::shutdown_send, ec);
}

// Without a completion condition the read goes on until an error, normally the end of the stream
// once the service closes. That expected error is dropped, and `output` keeps all that arrived.
asio::awaitable<void> receive_all(asio::local::stream_protocol::socket& peer, std::string& output) {
    boost::system::error_code ec;
    co_await asio::async_read(peer, asio::dynamic_buffer(output),
                              asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// The expectation is computed before anything is sent, then the connection runs to its end, and
// only the complete output is compared. Input with the HTTP/2 preface returns -1, which keeps it
// out of libFuzzer's corpus.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One harness serves all inputs of the process, so each call must leave `io` restarted and the
    // tracker at zero for the next.
    static Harness harness;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A connection that opens with the preface is HTTP/2's, which http2_fuzz covers.
    if (input.starts_with(hub::HTTP2_CLIENT_PREFACE)) return -1;
    const Expectation expected = expect_answers(input);

    // `pair`, `output` and `served` are used by reference from the coroutines and the completion
    // handler, so they must outlive the run below.
    marrowfen::fuzz::SocketPair pair = marrowfen::fuzz::make_socket_pair(harness.io);
    std::string output;
    bool served = false;
    const hub::ConnectionTimeouts timeouts{.receive = std::chrono::seconds(5),
                                           .send = std::chrono::seconds(5)};
    asio::co_spawn(harness.io,
                   hub::serve_connection(std::move(pair.service), harness.routes, timeouts,
                                         harness.tracker->open(harness.io.get_executor())),
                   [&served](const std::exception_ptr& error) {
                       if (error) fail("serve_connection threw");
                       served = true;
                   });
    // Sending and receiving are separate coroutines so that a long pipelined input cannot stall
    // with both directions' buffers full.
    asio::co_spawn(harness.io, send_all(pair.peer, input), asio::detached);
    asio::co_spawn(harness.io, receive_all(pair.peer, output), asio::detached);
    // Returns once no work is left on `io`. The restart clears the stopped state; without it, the
    // next input's run would return at once and serve nothing.
    harness.io.run();
    harness.io.restart();
    if (!served) fail("serve_connection did not complete");
    // A connection still counted here would carry over into the following inputs, as the tracker
    // is shared between them.
    if (harness.tracker->count() != 0) fail("the connection is still counted");
    // MARROWFEN_FUZZ_SHOW=1 prints what the service answered, to read a reproducer by.
    static const bool show = std::getenv("MARROWFEN_FUZZ_SHOW") != nullptr;
    if (show)
        std::fprintf(stderr, "---- answers ----\n%.*s\n----\n", static_cast<int>(output.size()),
                     output.data());
    check_answers(expected, input, output);
    return 0;
}
