// The control API end to end, through real clients: libcurl for HTTP/1.0, HTTP/1.1 and HTTP/2
// by prior knowledge, raw sockets for what a well-behaved client never sends.
#include <gtest/gtest.h>

#include <string>

#include "http_client.hpp"
#include "service_suite.hpp"
#include "test_text.hpp"

namespace marrowfen::e2e {
namespace {

// Compared as a whole string, so letter case, spacing and the charset parameter all count. The
// answer of /logs is expected with a bare "text/plain" and is not checked against this constant.
constexpr const char* TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
// Only the ping test runs over this list; other tests name the versions they need. An entry added
// here also needs its own case in name_of and in that test's version check, because both treat
// whatever is neither HTTP/1.0 nor HTTP/1.1 as HTTP/2.
constexpr HttpVersion ALL_VERSIONS[] = {HttpVersion::http1_0, HttpVersion::http1_1,
                                        HttpVersion::http2_prior_knowledge};

const char* name_of(HttpVersion version) {
    switch (version) {
        case HttpVersion::http1_0:
            return "HTTP/1.0";
        case HttpVersion::http1_1:
            return "HTTP/1.1";
        default:
            return "HTTP/2";
    }
}

class ApiTest : public ServiceSuite {
protected:
    // An absent body and an empty one are different requests: std::nullopt means no body was
    // given, while "" is a body of zero bytes, which the /start cases rely on. Each header is one
    // complete "Name: value" string. The host stays at HttpRequest's default, so a test that
    // varies it fills in an HttpRequest itself.
    static HttpAnswer request(HttpVersion version, std::string method, std::string target,
                              std::optional<std::string> body = std::nullopt,
                              std::vector<std::string> headers = {}) {
        HttpRequest r;
        r.version = version;
        r.method = std::move(method);
        r.target = std::move(target);
        r.body = std::move(body);
        r.headers = std::move(headers);
        return http(r);
    }

    // The text is sent as it stands, so callers must escape their values first, as the launch
    // tests do with json_string, which also supplies the quotes.
    static HttpAnswer start(const std::string& json) {
        return request(HttpVersion::http1_1, "POST", "/start", json, {"Content-Type: application/json"});
    }

    static std::string logs() { return request(HttpVersion::http1_1, "GET", "/logs").body; }
};

TEST_F(ApiTest, PingAnswersTheVersionOnEveryProtocol) {
    for (HttpVersion version : ALL_VERSIONS) {
        HttpAnswer answer = request(version, "GET", "/ping");
        ASSERT_EQ(answer.status, 200) << name_of(version) << " " << answer.error;
        // The protocol version is reported as major times ten plus minor: 10, 11 and 20. Checking
        // it shows that the client really spoke the version under test and did not settle on
        // another.
        EXPECT_EQ(answer.version, version == HttpVersion::http1_0   ? 10
                                  : version == HttpVersion::http1_1 ? 11
                                                                    : 20);
        EXPECT_EQ(answer.body, "2024125") << name_of(version);
        EXPECT_EQ(answer.values("content-type"), std::vector<std::string>{TEXT_PLAIN_UTF8})
            << name_of(version);
        // Seven is the length of "2024125", so a change of the version text may have to change
        // this number too.
        EXPECT_EQ(answer.values("content-length"), std::vector<std::string>{"7"}) << name_of(version);
        // Fatal, because the next line indexes the first element and must not run on an empty
        // list.
        ASSERT_EQ(answer.values("date").size(), 1u) << name_of(version);
        EXPECT_TRUE(answer.values("date")[0].ends_with(" GMT")) << answer.values("date")[0];
        EXPECT_TRUE(answer.values("transfer-encoding").empty()) << name_of(version);
    }
}

// The first segment is matched whole, by case and without percent-decoding: "/p%69ng" would decode
// to "/ping" but gets 405, and "//ping" has an empty first segment. Whatever follows that segment,
// be it a slash, more path or a query, changes nothing. Unknown paths also get 405, not 404, and
// no refusal carries an Allow header.
TEST_F(ApiTest, RoutesByMethodAndFirstPathSegmentOnly) {
    const struct {
        const char* method;
        const char* target;
        long status;
    } cases[] = {
        {"GET", "/ping", 200},     {"GET", "/ping/", 200},       {"GET", "/ping/anything", 200},
        {"GET", "/ping?x=1", 200}, {"GET", "/Ping", 405},        {"GET", "/pingx", 405},
        {"GET", "/p%69ng", 405},   {"GET", "//ping", 405},       {"GET", "/", 405},
        {"GET", "/other", 405},    {"PUT", "/ping", 405},        {"OPTIONS", "/ping", 405},
        {"POST", "/ping", 405},    {"DELETE", "/logs", 405},     {"GET", "/start", 405},
        {"GET", "/stop", 405},     {"POST", "/logs", 405},       {"GET", "/logs", 200},
        {"POST", "/stop", 200},    {"POST", "/stop/extra", 200},
    };
    for (HttpVersion version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            HttpAnswer answer = request(version, c.method, c.target);
            std::string what = std::string(name_of(version)) + " " + c.method + " " + c.target;
            EXPECT_EQ(answer.status, c.status) << what << " " << answer.error;
            EXPECT_TRUE(answer.values("allow").empty()) << what;
            if (c.status == 405) {
                EXPECT_EQ(answer.body, "HTTP method not allowed") << what;
                EXPECT_EQ(answer.values("content-type"), std::vector<std::string>{TEXT_PLAIN_UTF8}) << what;
            }
        }
    }
    // HEAD is not GET: the refusal's head only.
    HttpAnswer head = request(HttpVersion::http1_1, "HEAD", "/ping");
    EXPECT_EQ(head.status, 405);
}

// The order of the checks shows in the cases: "{}" under a wrong content type gets 415, although
// the same body would fail with 400 for its missing field. Error positions count from 1, so in
// {"path":5 the 5 stands at column 9, while an empty body reports column 0. The large body is
// 1048577 bytes, one more than 1024 * 1024, and must be refused for its length before its blanks
// are parsed.
TEST_F(ApiTest, StartRefusesBodiesItCannotTake) {
    const struct {
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string answer;
    } cases[] = {
        {{"Content-Type: text/plain"}, "{}", 415, "The request's content-type is not supported"},
        {{"Content-Type: application/vnd.x+json"}, "{}", 415, "The request's content-type is not supported"},
        {{"Content-Type: application/json"},
         "",
         400,
         "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        {{}, "{}", 400, "Request body deserialize error: missing field `path` at line 1 column 2"},
        {{"Content-Type: APPLICATION/JSON; charset=utf-8"},
         "{\"path\":5,\"arg\":\"a\"}",
         400,
         "Request body deserialize error: invalid type: integer `5`, expected a string at line 1 column 9"},
        {{"Content-Type: application/json"},
         std::string(1048577, ' '),
         413,
         "Request body read error: length limit exceeded"},
    };
    for (HttpVersion version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            HttpAnswer answer = request(version, "POST", "/start", c.body, c.headers);
            EXPECT_EQ(answer.status, c.status) << name_of(version) << " " << c.answer << " " << answer.error;
            EXPECT_EQ(answer.body, c.answer) << name_of(version);
            EXPECT_EQ(answer.values("content-type"), std::vector<std::string>{TEXT_PLAIN_UTF8});
        }
    }
}

// A launch that fails is still a handled request, so the client has to read the body, not the
// status, to learn of it. The logs must end with the same text plus a newline, which holds only
// while nothing else is logged between the start and the read.
TEST_F(ApiTest, FailedLaunchesAnswer200WithTheirTextAndAreLogged) {
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {"", "program path has no file name"},
        {"marrowfen-no-such-program-anywhere", "program not found"},
    };
    for (const auto& c : cases) {
        HttpAnswer answer = start("{\"path\":" + json_string(c.path) + ",\"arg\":\"\"}");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.text);
        EXPECT_TRUE(logs().ends_with(c.text + "\n")) << logs();
    }
    // An explicit path that does not exist: the system's message and its code.
    std::string missing = service_->is_windows() ? "Z:\\marrowfen\\no\\such.exe" : "/marrowfen/no/such";
    HttpAnswer answer = start("{\"path\":" + json_string(missing) + ",\"arg\":\"x\"}");
    EXPECT_EQ(answer.status, 200);
    // Code 2 means file not found on both systems. Windows uses 3 when a directory on the way is
    // missing, as it is in this path.
    EXPECT_TRUE(answer.body.ends_with(" (os error 2)") || answer.body.ends_with(" (os error 3)"))
        << answer.body;
}

TEST_F(ApiTest, LogsIsPlainTextWithOneContentType) {
    // The later comparison of the two bodies also requires that serving /logs or any other request
    // in between adds no log line.
    HttpAnswer first = request(HttpVersion::http1_1, "GET", "/logs");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.values("content-type"), std::vector<std::string>{"text/plain"});
    // Reading removes nothing.
    EXPECT_EQ(request(HttpVersion::http2_prior_knowledge, "GET", "/logs").body, first.body);
}

// Relies on no earlier test leaving a child behind: every /start in this suite is refused or fails
// to launch. Repeating the call shows that a stop with nothing to stop changes nothing for the
// next one.
TEST_F(ApiTest, StopWithoutAChildAnswersEmpty) {
    for (int i = 0; i < 3; ++i) {
        HttpAnswer answer = request(HttpVersion::http1_1, "POST", "/stop", "ignored body");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(answer.values("content-length"), std::vector<std::string>{"0"});
    }
}

TEST_F(ApiTest, BrowserPagesAreRefused) {
    const struct {
        std::string host;
        std::vector<std::string> headers;
        long status;
        std::string body;
    } cases[] = {
        {"127.0.0.1", {}, 200, "2024125"},
        {"localhost", {}, 200, "2024125"},
        {"127.0.0.1", {"Host: LOCALHOST."}, 200, "2024125"},
        {"127.0.0.1", {"Sec-Fetch-Site: none"}, 200, "2024125"},
        {"rebound.example", {}, 403, "Host not allowed"},
        {"127.0.0.1", {"Host: 127.0.0.1.evil.example:47890"}, 403, "Host not allowed"},
        {"127.0.0.1", {"Origin: http://example.com"}, 403, "Cross-origin request not allowed"},
        {"127.0.0.1", {"Origin: null"}, 403, "Cross-origin request not allowed"},
        {"127.0.0.1", {"Sec-Fetch-Site: cross-site"}, 403, "Cross-origin request not allowed"},
        {"127.0.0.1", {"Sec-Fetch-Site: same-origin"}, 403, "Cross-origin request not allowed"},
    };
    for (HttpVersion version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            // The method is left at its default, which has to be GET for the 200 rows to hold.
            HttpRequest r;
            r.version = version;
            r.target = "/ping";
            r.host = c.host;
            r.headers = c.headers;
            HttpAnswer answer = http(r);
            std::string what = std::string(name_of(version)) + " " + c.host + " " +
                               (c.headers.empty() ? std::string() : c.headers[0]);
            EXPECT_EQ(answer.status, c.status) << what << " " << answer.error;
            EXPECT_EQ(answer.body, c.body) << what;
            if (c.status == 403) {
                EXPECT_EQ(answer.values("content-type"), std::vector<std::string>{TEXT_PLAIN_UTF8}) << what;
            }
        }
    }
    // A page's simple POST never reaches the launch.
    HttpRequest page;
    page.method = "POST";
    page.target = "/start";
    page.body = "{\"path\":\"marrowfen-never\",\"arg\":\"\"}";
    page.headers = {"Origin: http://example.com"};
    EXPECT_EQ(http(page).status, 403);
    EXPECT_EQ(logs().find("marrowfen-never"), std::string::npos);
}

// The stop route ignores its body but must still consume the five bytes of "hello"; otherwise the
// third request would begin with "helloGET". Only that last request asks to close, so the first
// two have to leave the connection open.
TEST_F(ApiTest, PipelinedRequestsAreAnsweredInOrder) {
    std::string answer = raw_exchange(
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
        "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto first = answer.find("HTTP/1.1 200 OK");
    // If the first search found nothing, first + 1 wraps round to 0 and the search merely repeats;
    // the assertions below then report it.
    auto second = answer.find("HTTP/1.1 200 OK", first + 1);
    auto third = answer.find("HTTP/1.1 405 Method Not Allowed");
    ASSERT_NE(first, std::string::npos) << answer;
    ASSERT_NE(second, std::string::npos) << answer;
    ASSERT_NE(third, std::string::npos) << answer;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(answer.find("\r\n\r\n2024125"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("HTTP method not allowed")) << answer;
}

TEST_F(ApiTest, MalformedHeadsGetAnEmptyRefusalAndTheConnectionCloses) {
    // In the first row the escape \x02 ends only because "g" is no hex digit; a letter from a to f
    // there would become part of the escape.
    const struct {
        std::string bytes;
        std::string status_line;
    } cases[] = {
        {"\x01\x02garbage bytes\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /ping HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
        {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(420000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        std::string answer = raw_exchange(c.bytes + "GET /ping HTTP/1.1\r\n\r\n");
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // message is cut to 200 characters.
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.status_line << " got: " << answer.substr(0, 200);
        EXPECT_NE(answer.find("content-length: 0\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("date: "), std::string::npos) << answer;
        // Nothing after the refusal: the connection was closed, the second request not read.
        EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    }
}

TEST_F(ApiTest, KeepAliveFollowsEachVersionsRules) {
    // HTTP/1.0 closes after its answer unless it asks to stay; HTTP/1.1 stays unless it asks to close.
    const struct {
        std::string request;
        int answers;
    } cases[] = {
        {"GET /ping HTTP/1.0\r\n\r\n", 1},
        {"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2},
        {"GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n", 2},
        {"GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 1},
    };
    // Each case is followed by a plain HTTP/1.1 ping on the same connection, which is answered
    // only if the connection stayed open. In the two staying cases that ping does not ask to
    // close, so the end of the connection cannot mark the end of the answers; hence the explicit
    // time.
    for (const auto& c : cases) {
        std::string answer = raw_exchange(c.request + "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                          std::chrono::milliseconds(700));
        int count = 0;
        // Every answer here is a ping answer, so counting the version text counts the answers.
        for (auto at = answer.find("2024125"); at != std::string::npos; at = answer.find("2024125", at + 1))
            ++count;
        EXPECT_EQ(count, c.answers) << c.request;
        EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << "header names are lower case";
    }
}

// A server may ignore an Upgrade header, and the expected answer is 200, not 101. The "close" in
// the Connection list ends the connection after it, so the body comes last.
TEST_F(ApiTest, AnUpgradeToH2cIsAnsweredAsPlainHttp11) {
    std::string answer = raw_exchange(
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings, close\r\n"
        "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("2024125")) << answer;
}

TEST_F(ApiTest, OnlyTheIpv4LoopbackAddressAnswers) {
    EXPECT_TRUE(accepts_connections("127.0.0.1"));
    EXPECT_FALSE(accepts_connections("::1"));
}

TEST_F(ApiTest, ASecondInstanceCannotTakeThePort) {
    ProgramRun second = service_->start_second_instance();
    EXPECT_NE(second.exit_code, 0);
    // The wording and code 98, Linux's "address already in use", are checked only off Windows;
    // elsewhere the non-zero exit code has to do. The ping afterwards shows that the first
    // instance kept serving.
    if (!service_->is_windows()) {
        EXPECT_NE(second.err.find("error binding to 127.0.0.1:47890: error creating server listener: "),
                  std::string::npos)
            << second.err;
        EXPECT_NE(second.err.find(" (os error 98)"), std::string::npos) << second.err;
    }
    EXPECT_EQ(request(HttpVersion::http1_1, "GET", "/ping").body, "2024125");
}

}  // namespace
}  // namespace marrowfen::e2e
