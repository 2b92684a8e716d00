// The route table as a client meets it: which requests reach which handler and what every refusal
// says. Only harmless handlers run for real (ping, stop with no child, logs, a start that fails).
#include "service/hub/api/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "service/hub/api/request_target.hpp"

namespace marrowfen::hub {
namespace {

// The default for expected answers. The logs route sends "text/plain" without a charset, so its
// test compares the type by hand.
constexpr const char* TEXT_UTF8 = "text/plain; charset=utf-8";

// A request head as a table row, where trailing fields can be left out. Leaving out the host gives
// a local one that passes the guard, so a row about a request without Host must write
// std::nullopt.
struct Head {
    const char* method;
    const char* target;
    std::optional<std::string> host = "127.0.0.1:47890";
    std::optional<std::string> content_type = std::nullopt;
    std::optional<std::string> origin = std::nullopt;
    std::optional<std::string> sec_fetch_site = std::nullopt;

    // The fields are passed by position. The four optional ones have the same type here, so two of
    // them swapped would still compile and send a value under the wrong header.
    RequestHead request() const {
        return RequestHead{method, target, host, content_type, origin, sec_fetch_site};
    }
};

// What a response must look like. All three parts are compared exactly, so the wording of a
// refusal is part of what the tests hold fixed.
struct Answer {
    unsigned status;
    const char* body;
    const char* content_type = TEXT_UTF8;
};

constexpr Answer PING{200, "2024125"};
// Stopping when no child runs is a success with an empty body, not an error.
constexpr Answer STOPPED{200, ""};
constexpr Answer NOT_ALLOWED{405, "HTTP method not allowed"};
constexpr Answer UNSUPPORTED{415, "The request's content-type is not supported"};
// Both guard refusals have status 403, so only the body tells which check refused the request.
constexpr Answer HOST_REFUSED{403, "Host not allowed"};
constexpr Answer CROSS_ORIGIN{403, "Cross-origin request not allowed"};

// The answer of a step; work that waits runs here, as the HTTP layer would run it elsewhere.
std::optional<Response> answer_of(const Response& response) { return response; }

// Reduces a variant step to its response. Blocking work is run on the calling thread each time
// this is called, and a step that asks for the body gives an empty optional. A plain Response has
// to take the overload above, because std::get_if accepts only variants.
template <typename Step>
std::optional<Response> answer_of(const Step& step) {
    if (const auto* work = std::get_if<BlockingWork>(&step)) return work->run();
    if (const auto* response = std::get_if<Response>(&step)) return *response;
    return std::nullopt;
}

// Compares a step with the expected answer. The step may be a variant or a finished Response,
// since answer_of has an overload for each.
template <typename Step>
void expect_answer(const Step& step, const Answer& expected, const std::string& label) {
    // Called once and kept, because a second call would run the stop or start work again.
    const std::optional<Response> response = answer_of(step);
    // A failed assertion returns from this helper only. That protects the dereferences below,
    // while a caller's loop goes on to its next row.
    ASSERT_TRUE(response.has_value()) << label << ": asked for the start body";
    EXPECT_EQ(response->status, expected.status) << label;
    EXPECT_EQ(response->body_bytes(), expected.body) << label;
    EXPECT_EQ(response->content_type, expected.content_type) << label;
}

// Builds the failure label from the headers that are present. An empty header shows as "origin="
// and an absent one not at all, which keeps those two kinds of row apart in the output.
std::string label_of(const Head& head) {
    std::string label = std::string(head.method) + " " + head.target;
    if (head.host) label += " host=" + *head.host;
    if (head.content_type) label += " content-type=" + *head.content_type;
    if (head.origin) label += " origin=" + *head.origin;
    if (head.sec_fetch_site) label += " sec-fetch-site=" + *head.sec_fetch_site;
    return label;
}

// Shows the choice by first segment and method. "/ping?x=1" gives the segment "ping" and is
// answered, "//ping" has an empty first segment and matches no route, and "/p%69ng" is compared
// without percent-decoding. Unknown paths and wrong methods get the same 405.
TEST(RouteRequest, AnswersEachRouteOrRefusesWith405) {
    const struct {
        Head head;
        Answer answer;
    } cases[] = {
        // Only the first path segment counts, byte for byte.
        {{"GET", "/ping"}, PING},
        {{"GET", "/ping/"}, PING},
        {{"GET", "/ping/anything/else"}, PING},
        {{"GET", "/ping?x=1"}, PING},
        {{"GET", "/ping#top"}, PING},
        {{"GET", "http://127.0.0.1:47890/ping"}, PING},
        {{"GET", "/Ping"}, NOT_ALLOWED},
        {{"GET", "/pingx"}, NOT_ALLOWED},
        {{"GET", "/p%69ng"}, NOT_ALLOWED},
        {{"GET", "//ping"}, NOT_ALLOWED},
        {{"GET", "ping"}, NOT_ALLOWED},
        {{"GET", "*"}, NOT_ALLOWED},
        // Never 404.
        {{"GET", "/"}, NOT_ALLOWED},
        {{"GET", "/other"}, NOT_ALLOWED},
        {{"DELETE", "/other"}, NOT_ALLOWED},
        // The method must match exactly; HEAD is not GET.
        {{"HEAD", "/ping"}, NOT_ALLOWED},
        {{"PUT", "/ping"}, NOT_ALLOWED},
        {{"OPTIONS", "/ping"}, NOT_ALLOWED},
        {{"POST", "/ping"}, NOT_ALLOWED},
        {{"get", "/ping"}, NOT_ALLOWED},
        {{"GET", "/start"}, NOT_ALLOWED},
        {{"GET", "/stop"}, NOT_ALLOWED},
        {{"POST", "/logs"}, NOT_ALLOWED},
        {{"POST", "/stop"}, STOPPED},
        {{"POST", "/stop/now?really=1"}, STOPPED},
        // The start route's content-type gate answers before any body is read.
        {{"POST", "/start", "127.0.0.1", "text/plain"}, UNSUPPORTED},
        {{"POST", "/start/extra", "127.0.0.1", "application/vnd.example+json"}, UNSUPPORTED},
        {{"POST", "/start", "127.0.0.1", "*/*"}, UNSUPPORTED},
    };
    // The whole answer is checked for each row, and the rows that reach the stop route run its
    // work inside expect_answer.
    for (const auto& c : cases) expect_answer(route_request(c.head.request()), c.answer, label_of(c.head));
}

// A missing content type is accepted like application/json, whose name is matched in any letter
// case and with parameters allowed. The last row sends no Host header and still gets this far.
TEST(RouteRequest, StartAsksForItsBodyOnlyAfterMethodPathAndContentType) {
    const Head cases[] = {
        {"POST", "/start"},
        {"POST", "/start/extra"},
        {"POST", "/start?x=1"},
        {"POST", "/start", "localhost", "application/json"},
        {"POST", "/start", "localhost", "APPLICATION/JSON; charset=utf-8"},
        {"POST", "/start", std::nullopt},
    };
    for (const auto& head : cases) {
        // Only the kind of step is checked. Nothing is launched, since that takes a second call,
        // route_start_body, with the body in hand.
        EXPECT_TRUE(std::holds_alternative<ReadBody>(route_request(head.request()))) << label_of(head);
    }
}

TEST(RouteRequest, LogsAnswerWithExactlyPlainText) {
    // The step needs a name because std::get_if returns a pointer into it, which the lines below
    // still use.
    const RouteStep step = route_request(Head{"GET", "/logs/"}.request());
    const auto* response = std::get_if<Response>(&step);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->content_type, "text/plain");
}

// Browser pages reach 127.0.0.1 too; their requests are refused before any route is tried, so no
// handler runs and the refusal wins over a 405 or 415.
TEST(RouteRequest, RefusesBrowserRequestsBeforeAnyRoute) {
    const struct {
        Head head;
        Answer answer;
    } cases[] = {
        {{"GET", "/ping", "evil.example"}, HOST_REFUSED},
        {{"GET", "/ping", "localhost.evil.example:47890"}, HOST_REFUSED},
        {{"POST", "/stop", "127.0.0.2:47890"}, HOST_REFUSED},
        {{"PUT", "/nowhere", "evil.example"}, HOST_REFUSED},
        {{"POST", "/start", "evil.example", "text/plain"}, HOST_REFUSED},
        {{"POST", "/start", "evil.example"}, HOST_REFUSED},
        {{"GET", "http://evil.example/ping", "127.0.0.1"}, HOST_REFUSED},
        {{"GET", "http://evil.example/ping", std::nullopt}, HOST_REFUSED},
        {{"GET", "/logs", "evil.example", std::nullopt, "http://evil.example"}, HOST_REFUSED},
        {{"POST", "/start", "127.0.0.1", std::nullopt, "http://evil.example"}, CROSS_ORIGIN},
        {{"POST", "/stop", "localhost", std::nullopt, "null"}, CROSS_ORIGIN},
        {{"GET", "/logs", "localhost", std::nullopt, ""}, CROSS_ORIGIN},
        {{"PUT", "/x", "localhost", std::nullopt, "http://127.0.0.1:47890"}, CROSS_ORIGIN},
        {{"GET", "/logs", "localhost", std::nullopt, std::nullopt, "cross-site"}, CROSS_ORIGIN},
        {{"GET", "/logs", "localhost", std::nullopt, std::nullopt, "same-origin"}, CROSS_ORIGIN},
        {{"POST", "/start", "localhost", "text/plain", std::nullopt, "same-site"}, CROSS_ORIGIN},
        // What native clients and a typed-in address send passes.
        {{"GET", "/ping", "localhost"}, PING},
        {{"GET", "/ping", "LocalHost.:47890"}, PING},
        {{"GET", "/ping", std::nullopt}, PING},
        {{"GET", "http://localhost:47890/ping", "127.0.0.1"}, PING},
        {{"GET", "/ping", "127.0.0.1", std::nullopt, std::nullopt, "none"}, PING},
    };
    for (const auto& c : cases) expect_answer(route_request(c.head.request()), c.answer, label_of(c.head));
}

TEST(RouteStartBody, TurnsBodyFailuresIntoRefusals) {
    const struct {
        const char* name;
        std::optional<std::string> content_type;
        std::string body;
        Answer answer;
    } cases[] = {
        {"empty body",
         std::nullopt,
         "",
         {400, "Request body deserialize error: EOF while parsing a value at line 1 column 0"}},
        {"white space only",
         "application/json",
         " \n",
         {400, "Request body deserialize error: EOF while parsing a value at line 2 column 0"}},
        {"missing arg",
         std::nullopt,
         R"({"path":"p"})",
         {400, "Request body deserialize error: missing field `arg` at line 1 column 12"}},
        {"wrong content type", "text/plain", R"({"path":"p","arg":"a"})", UNSUPPORTED},
    };
    for (const auto& c : cases) {
        // The content type is checked again at this stage: the last row has a well-formed body and
        // is still answered with 415.
        const RequestHead head{"POST", "/start", "127.0.0.1", c.content_type, std::nullopt, std::nullopt};
        expect_answer(route_start_body(head, c.body), c.answer, c.name);
    }
}

// A launch that fails is no HTTP error: 200 with the failure text, which the log ring keeps too.
TEST(RouteStartBody, AnswersAFailedLaunchWith200AndItsText) {
    const RequestHead head{"POST", "/start", "127.0.0.1", "application/json", std::nullopt, std::nullopt};
    // An empty path is valid JSON input, so the body is accepted and the failure arises only when
    // expect_answer runs the launch.
    expect_answer(route_start_body(head, R"({"path":"","arg":""})"), {200, "program path has no file name"},
                  "empty path");

    // Must follow the failed start, whose text is then the newest line in the ring. Comparing just
    // the end leaves room for lines logged earlier in the same process.
    const RouteStep logs = route_request(Head{"GET", "/logs"}.request());
    ASSERT_TRUE(std::holds_alternative<Response>(logs));
    EXPECT_TRUE(std::get<Response>(logs).body_bytes().ends_with("program path has no file name\n"));
}

// Start and stop wait for children, so the HTTP layer must run them away from its own threads;
// every other route answers at once.
TEST(RouteRequest, OnlyStartAndStopAreBlockingWork) {
    // The work returned in this test is never run, so looking at its kind neither starts nor stops
    // anything.
    const RequestHead start_head{"POST",       "/start",    "127.0.0.1", "application/json",
                                 std::nullopt, std::nullopt};
    // The body may also be an array, with path and arg by position.
    EXPECT_TRUE(std::holds_alternative<BlockingWork>(route_start_body(start_head, R"(["",""])")));
    // A body that does not parse is refused at once as a plain response, without becoming work.
    EXPECT_TRUE(std::holds_alternative<Response>(route_start_body(start_head, "[")));
    EXPECT_TRUE(std::holds_alternative<BlockingWork>(route_request(Head{"POST", "/stop"}.request())));
    for (const char* target : {"/ping", "/logs"})
        EXPECT_TRUE(std::holds_alternative<Response>(route_request(Head{"GET", target}.request()))) << target;
}

// These two build the answer when the body could not be read in full, so route_start_body has
// nothing to parse. The reason given to the second is appended to a fixed prefix.
TEST(RouteStartBody, BodyTransportFailuresAreReadErrors) {
    expect_answer(start_body_too_large(), {413, "Request body read error: length limit exceeded"},
                  "too large");
    expect_answer(start_body_read_failed("connection closed"),
                  {400, "Request body read error: connection closed"}, "read failed");
}

// The path ends at a query, so the slash in "/ping?x=1/2" does not count and "/?ping" has an empty
// segment. In absolute form the path starts after the authority, and the scheme must begin with a
// letter, which "1http" does not. An empty result stands both for the root and for a target
// without a path.
TEST(RequestTarget, FirstPathSegment) {
    const struct {
        const char* target;
        const char* segment;
    } cases[] = {
        {"/ping", "ping"},
        {"/ping/", "ping"},
        {"/ping/x/y", "ping"},
        {"/ping?x=1/2", "ping"},
        {"/?ping", ""},
        {"/", ""},
        {"//ping", ""},
        {"*", ""},
        {"127.0.0.1:47890", ""},
        {"ping", ""},
        {"http://localhost/logs/x", "logs"},
        {"http://localhost", ""},
        {"http://localhost?ping", ""},
        {"HTTPS://user@localhost:1/stop", "stop"},
        {"1http://localhost/ping", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(first_path_segment(c.target), c.segment) << c.target;
}

// The port is kept and user information up to the @ is dropped, which leaves just the part that
// can be compared with a local host name. Other target forms give an empty optional rather than an
// empty text.
TEST(RequestTarget, AuthorityOfAbsoluteForm) {
    EXPECT_EQ(target_authority("http://127.0.0.1:47890/ping"), "127.0.0.1:47890");
    EXPECT_EQ(target_authority("http://user:pw@evil.example/ping"), "evil.example");
    EXPECT_EQ(target_authority("http://localhost?x"), "localhost");
    EXPECT_EQ(target_authority("/ping"), std::nullopt);
    // A URL inside the query does not make the target absolute, because the target itself starts
    // with a slash.
    EXPECT_EQ(target_authority("/x?next=http://evil.example/"), std::nullopt);
    EXPECT_EQ(target_authority("*"), std::nullopt);
}

}  // namespace
}  // namespace marrowfen::hub
