// HTTP/1.x on a real loopback connection to the listener, on a free port; the test talks raw bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/http/http1/request_parser.hpp"
#include "service/hub/http/http1/session.hpp"
#include "support/h2_wire.hpp"
#include "support/hang_guard.hpp"
#include "support/listening_service.hpp"
#include "support/raw_http_client.hpp"

namespace marrowfen::hub {
namespace {

using test_client::Client;
using test_client::RawResponse;

// Checks what every answer carries: lower-case names, one date, one content-length, no chunking.
void expect_framing(const RawResponse& response, std::size_t announced_length, const std::string& label) {
    // Static, so the pattern is compiled once and not again for each answer checked.
    static const std::regex fixdate(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    for (const auto& [name, value] : response.fields) {
        // Taken as unsigned char because isupper is undefined for negative values, which a plain
        // char may hold.
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); }))
            << label << ": " << name;
    }
    EXPECT_EQ(response.count("date"), 1u) << label;
    EXPECT_TRUE(std::regex_match(response.field("date").value_or(""), fixdate)) << label;
    EXPECT_EQ(response.count("content-length"), 1u) << label;
    // The length comes from the caller and not from response.body, because an answer to HEAD
    // announces the length of a body that is not sent.
    EXPECT_EQ(response.field("content-length"), std::to_string(announced_length)) << label;
    EXPECT_EQ(response.field("transfer-encoding"), std::nullopt) << label;
}

// Builds a request without a body. extra_fields is either empty or whole lines that each end in
// \r\n; the \r\n added last is the blank line that ends the head.
std::string get(std::string_view target, std::string_view extra_fields = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" +
           std::string(extra_fields) + "\r\n";
}

// The length is counted from the body, so fields must not bring a Content-Length of its own. With
// the body "hello" the head ends in "Content-Length: 5" and a blank line. As in get(), each line
// in fields needs its own \r\n.
std::string post(std::string_view target, std::string_view fields, std::string_view body) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(fields) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// One row of a connect-send-expect table: what a fresh connection sends, and the first answer.
struct Exchange {
    const char* name;
    std::string request;
    int status;
    std::optional<std::string> body = std::nullopt;        // unchecked when none
    std::optional<std::string> connection = std::nullopt;  // the Connection field, where the row names one
    bool closes = false;                                   // the server closes after the answer
};

// What a test checks of a row's answer beyond the table's columns, before the close is looked for.
using MoreChecks = std::function<void(const Exchange&, Client&, const RawResponse&)>;

class Http1Session : public ::testing::Test {
protected:
    Client connect() { return Client(server_.port()); }

    // Each row on a connection of its own.
    void expect_exchanges(const std::vector<Exchange>& rows, const MoreChecks& more = {}) {
        for (const Exchange& row : rows) {
            SCOPED_TRACE(row.name);
            Client client = connect();
            client.send(row.request);
            const auto response = client.read_response();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status(), row.status);
            if (row.body) {
                EXPECT_EQ(response->body, *row.body);
            }
            if (row.connection) {
                EXPECT_EQ(response->field("connection"), row.connection);
            }
            if (more) more(row, client, *response);
            if (row.closes) {
                EXPECT_TRUE(client.closed_by_server());
            }
        }
    }

    test_client::ListeningService server_;
};

// All five requests are sent before an answer is read, so only the order ties an answer to its
// request. The last one asks to close, which gives the test a definite end.
TEST_F(Http1Session, AnswersPipelinedRequestsInOrder) {
    Client client = connect();
    client.send(get("/ping") + post("/stop", "", "hello") + get("/nowhere") +
                "HEAD /ping HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/ping", "Connection: close\r\n"));

    const struct {
        int status;
        const char* body;
        std::size_t announced;
        bool head;
    } expected[] = {
        {200, "2024125", 7, false}, {200, "", 0, false}, {405, "HTTP method not allowed", 23, false},
        {405, "", 23, true},  // HEAD: the length of the body it would have, no body
        {200, "2024125", 7, false},
    };
    int index = 0;
    for (const auto& e : expected) {
        const std::string label = "answer " + std::to_string(index++);
        // The client has to be told about HEAD: that answer announces 23 bytes, and nothing in its
        // own bytes says that they will not come.
        const auto response = client.read_response(e.head);
        ASSERT_TRUE(response) << label;
        EXPECT_EQ(response->status_line.substr(0, 9), "HTTP/1.1 ") << label;
        EXPECT_EQ(response->status(), e.status) << label;
        EXPECT_EQ(response->body, e.body) << label;
        expect_framing(*response, e.announced, label);
    }
    EXPECT_TRUE(client.closed_by_server());
}

// The last answer leaves with the end of the stream: after a closing request the server shuts its
// side down at once, whether or not the client sent more, and only the one answer comes.
TEST_F(Http1Session, EndsTheStreamRightAfterTheLastAnswer) {
    expect_exchanges({
        {"1.0 alone", "GET /ping HTTP/1.0\r\n\r\n", 200, "2024125", "close", true},
        {"1.0 with a request behind it", "GET /ping HTTP/1.0\r\n\r\nGET /ping HTTP/1.0\r\n\r\n", 200,
         "2024125", "close", true},
        {"1.1 close with bytes behind it", get("/ping", "Connection: close\r\n") + "GET /pi", 200, "2024125",
         "close", true},
    });
}

TEST_F(Http1Session, KeepsConnectionsOpenByTheRulesOfEachVersion) {
    const struct {
        const char* name;
        const char* request;
        bool stays_open;
        std::optional<std::string> connection_field;
        const char* status_version;
    } cases[] = {
        {"1.1 by default", "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n", true, std::nullopt, "HTTP/1.1"},
        {"1.1 close", "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false, "close",
         "HTTP/1.1"},
        {"1.1 close among tokens", "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: TE, Close\r\n\r\n",
         false, "close", "HTTP/1.1"},
        {"1.0 by default", "GET /ping HTTP/1.0\r\n\r\n", false, "close", "HTTP/1.0"},
        {"1.0 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive",
         "HTTP/1.0"},
        {"1.0 Keep-Alive spelled otherwise", "GET /ping HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n", true,
         "keep-alive", "HTTP/1.0"},
    };
    for (const auto& c : cases) {
        Client client = connect();
        client.send(c.request);
        const auto first = client.read_response();
        ASSERT_TRUE(first) << c.name;
        EXPECT_EQ(first->body, "2024125") << c.name;
        EXPECT_EQ(first->status_line.substr(0, 8), c.status_version) << c.name;
        EXPECT_EQ(first->field("connection"), c.connection_field) << c.name;
        if (c.stays_open) {
            // Two requests in a row prove the connection was kept.
            client.send(c.request);
            const auto second = client.read_response();
            ASSERT_TRUE(second) << c.name;
            EXPECT_EQ(second->body, "2024125") << c.name;
        } else {
            EXPECT_TRUE(client.closed_by_server()) << c.name;
        }
    }
}

TEST_F(Http1Session, RefusesBrokenHeadsWithAnEmptyAnswerAndCloses) {
    const std::string long_target = "/ping/" + std::string(MAX_REQUEST_TARGET - 6, 'a');
    const std::string head_start = "GET /ping HTTP/1.1\r\nHost: localhost\r\nx-fill: ";
    const std::string oversized_head = head_start + std::string(MAX_REQUEST_HEAD, 'b') + "\r\n\r\n";
    std::vector<Exchange> rows{
        {"random bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400, ""},
        {"no version", "GET /ping\r\n\r\n", 400, ""},
        {"HTTP/1.2", "GET /ping HTTP/1.2\r\n\r\n", 400, ""},
        {"HTTP/2.0 that is no preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", 400, ""},
        {"space in the target", "GET /pi ng HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, ""},
        {"field without a colon", "GET /ping HTTP/1.1\r\nno colon here\r\n\r\n", 400, ""},
        {"space before the colon", "GET /ping HTTP/1.1\r\nHost : localhost\r\n\r\n", 400, ""},
        {"bad content-length", "POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1x\r\n\r\n", 400,
         ""},
        {"two different lengths",
         "POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
         ""},
        {"length and chunked",
         "POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, ""},
        {"coding that is not chunked",
         "POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 400, ""},
        {"target of the limit", "GET " + long_target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414, ""},
        {"HTTP/1.1 without Host", "GET /ping HTTP/1.1\r\n\r\n", 400, ""},
        {"HTTP/1.1 with two Hosts", "GET /ping HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400,
         ""},
        {"head over the limit", oversized_head, 431, ""},
    };
    for (Exchange& row : rows) row.closes = true;
    expect_exchanges(rows, [](const Exchange& row, Client&, const RawResponse& response) {
        EXPECT_EQ(response.field("content-type"), std::nullopt);
        expect_framing(response, 0, row.name);
    });
}

TEST_F(Http1Session, ServesHeadsJustInsideTheLimits) {
    const std::string longest_target = "/ping/" + std::string(MAX_REQUEST_TARGET - 7, 'a');
    const std::string head_start = "GET /ping HTTP/1.1\r\nHost: localhost\r\nx-fill: ";
    const std::string largest_head =
        head_start + std::string(MAX_REQUEST_HEAD - head_start.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(largest_head.size(), MAX_REQUEST_HEAD);
    for (const std::string& request :
         {"GET " + longest_target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", largest_head}) {
        Client client = connect();
        client.send(request);
        client.send(get("/ping", "Connection: close\r\n"));
        for (int i = 0; i < 2; ++i) {
            const auto response = client.read_response();
            ASSERT_TRUE(response) << request.size() << " byte request, answer " << i;
            EXPECT_EQ(response->body, "2024125");
        }
    }
}

// A body no route reads is still taken off the connection, so the next request starts right after it;
// these bodies are themselves written like requests to show that they are not parsed as such.
TEST_F(Http1Session, ConsumesBodiesThatNoRouteReads) {
    const std::string body_like_a_request = get("/logs");
    std::vector<Exchange> rows{
        {"stop with a length", post("/stop", "", body_like_a_request), 200},
        {"stop chunked",
         "POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n" +
             std::string("a;ext=1\r\nlogs HTTP/\r\n0\r\nTrailer: x\r\n\r\n"),
         200},
        {"refused content type", post("/start", "Content-Type: text/plain\r\n", body_like_a_request), 415},
        {"method not allowed", post("/ping", "", body_like_a_request), 405},
        {"foreign host", "PUT /x HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 3\r\n\r\nabc", 403},
    };
    // Each body is followed by a ping, which must be the next answer.
    for (Exchange& row : rows) row.request += get("/ping");
    expect_exchanges(rows, [](const Exchange&, Client& client, const RawResponse&) {
        const auto next = client.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status(), 200);
        EXPECT_EQ(next->body, "2024125");
    });
}

TEST_F(Http1Session, ReadsTheStartBodyWhole) {
    Client client = connect();
    // The length is known up front, the chunked one only at its end; both arrive in pieces.
    client.send("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 12\r\n\r\n{\"pa");
    client.send("th\":\"p\"}");
    const auto sized = client.read_response();
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->status(), 400);
    EXPECT_EQ(sized->body, "Request body deserialize error: missing field `arg` at line 1 column 12");
    EXPECT_EQ(sized->field("content-type"), "text/plain; charset=utf-8");

    client.send("POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[\"\r\n");
    client.send("6\r\n\",\"\"]\n\r\n0\r\n\r\n");
    const auto chunked = client.read_response();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status(), 200);
    EXPECT_EQ(chunked->body, "program path has no file name");
}

TEST_F(Http1Session, AnswersExpectContinueOnlyWhereTheBodyIsRead) {
    Client start = connect();
    start.send(
        "POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(start.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    start.send("[]");
    const auto decoded = start.read_response();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status(), 400);
    EXPECT_TRUE(decoded->body.starts_with("Request body deserialize error: invalid length 0"))
        << decoded->body;
    EXPECT_EQ(decoded->field("connection"), std::nullopt);

    // A route that reads no body answers at once; the body held back can no longer be told apart
    // from a next request, so the connection closes.
    Client stop = connect();
    stop.send("POST /stop HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    const auto stopped = stop.read_response();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status(), 200);
    EXPECT_EQ(stopped->field("connection"), "close");
    EXPECT_TRUE(stop.closed_by_server());

    // The refused start body is never asked for either.
    Client refused = connect();
    refused.send(
        "POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Type: "
        "text/plain\r\nContent-Length: "
        "2\r\n\r\n");
    const auto unsupported = refused.read_response();
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->status(), 415);
    EXPECT_TRUE(refused.closed_by_server());
}

TEST_F(Http1Session, LimitsTheStartBody) {
    const std::string too_large = "Request body read error: length limit exceeded";

    // A declared length over the limit is refused before a byte of the body is sent.
    Client declared = connect();
    declared.send("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n");
    const auto refused = declared.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 413);
    EXPECT_EQ(refused->body, too_large);
    expect_framing(*refused, too_large.size(), "declared");
    EXPECT_TRUE(declared.closed_by_server());

    Client chunked = connect();
    chunked.send("POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
                 std::string(0x80000, ' ') + "\r\n80001\r\n" + std::string(0x80001, ' ') + "\r\n0\r\n\r\n");
    const auto overflow = chunked.read_response();
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->status(), 413);
    EXPECT_EQ(overflow->body, too_large);

    // Exactly the limit is read and decoded.
    Client whole = connect();
    whole.send(post("/start", "", std::string(1048576, ' ')));
    const auto decoded = whole.read_response();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status(), 400);
    EXPECT_TRUE(decoded->body.starts_with("Request body deserialize error: EOF while parsing a value"))
        << decoded->body;
}

TEST_F(Http1Session, StartBodyThatCannotBeReadIsAReadError) {
    Client truncated = connect();
    truncated.send("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n[\"a\"");
    truncated.finish_sending();
    const auto cut = truncated.read_response();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status(), 400);
    EXPECT_EQ(cut->body, "Request body read error: connection closed before the body was complete");

    Client malformed = connect();
    malformed.send(
        "POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n");
    const auto bad = malformed.read_response();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status(), 400);
    EXPECT_EQ(bad->body, "Request body read error: invalid chunked encoding");
    EXPECT_TRUE(malformed.closed_by_server());
}

// A chunk-size line or a trailer section is only parsed once it is whole; one that never ends must
// not be buffered for ever, so past the head's limit the connection is answered and closed.
TEST_F(Http1Session, LimitsChunkLinesAndTrailersOfABody) {
    const std::string endless(MAX_REQUEST_HEAD + 1, 'a');
    const std::string chunked = " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    expect_exchanges({
        {"stop, chunk extension", "POST /stop" + chunked + "1;" + endless, 200, "", "close", true},
        {"stop, trailer", "POST /stop" + chunked + "1\r\nx\r\n0\r\nx-t: " + endless, 200, "", "close", true},
        {"start, chunk extension", "POST /start" + chunked + "1;" + endless, 400,
         "Request body read error: invalid chunked encoding", "close", true},
    });
}

TEST_F(Http1Session, IgnoresUpgradeToH2cAndBlankLinesBetweenRequests) {
    Client client = connect();
    // After the blank line that ends the first head come two more line ends, which must be skipped
    // for the second request to be read. The offer to change protocol is passed over: both answers
    // are plain HTTP/1 with status 200.
    client.send(
        "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
        "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n\r\n\r\n" +
        get("/ping"));
    for (int i = 0; i < 2; ++i) {
        const auto response = client.read_response();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->status(), 200) << i;
        EXPECT_EQ(response->body, "2024125") << i;
        EXPECT_EQ(response->field("upgrade"), std::nullopt) << i;
    }
}

TEST_F(Http1Session, GuardsAgainstBrowserRequests) {
    expect_exchanges({
        {"foreign host", "GET /ping HTTP/1.1\r\nHost: evil.example:47890\r\n\r\n", 403, "Host not allowed"},
        {"a second, foreign Host", "GET /ping HTTP/1.0\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 403,
         "Host not allowed"},
        {"origin", post("/start", "Origin: http://evil.example\r\n", R"({"path":"x","arg":""})"), 403,
         "Cross-origin request not allowed"},
        {"fetch from a page", get("/logs", "Sec-Fetch-Site: cross-site\r\n"), 403,
         "Cross-origin request not allowed"},
        {"1.0 without a Host", "GET /ping HTTP/1.0\r\n\r\n", 200, "2024125"},
        {"localhost with a trailing dot", "GET /ping HTTP/1.1\r\nHost: LOCALHOST.:47890\r\n\r\n", 200,
         "2024125"},
    });
}

// The preface would otherwise start an HTTP/1 request ("PRI * HTTP/2.0"); it hands the connection to
// HTTP/2, whose server speaks first with its SETTINGS frame.
TEST_F(Http1Session, HandsThePrefaceOverToHttp2) {
    h2_wire::Connection client;
    ASSERT_TRUE(client.connect(server_.port(), test_support::HANG_GUARD));
    const std::string opening = h2_wire::opening();
    client.send(opening.substr(0, 18));  // "PRI * HTTP/2.0\r\n\r\nSM"
    client.send(opening.substr(18));
    const auto first = client.next_frame(std::chrono::steady_clock::now() + test_support::HANG_GUARD);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, h2_wire::SETTINGS);
    EXPECT_EQ(first->stream, 0u);
}

}  // namespace
}  // namespace marrowfen::hub
