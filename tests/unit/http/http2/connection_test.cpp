// HTTP/2 by prior knowledge: a loopback acceptor serves each connection with the session under test,
// and nghttp2's own client library talks to it over a real TCP socket.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/hub/http/http2/connection.hpp"
#include "service/hub/http/http2/limits.hpp"
#include "service/hub/start_body/start_body.hpp"
#include "support/h2_wire.hpp"
#include "support/hang_guard.hpp"
#include "support/http2_client.hpp"
#include "support/http2_server.hpp"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
#include <malloc.h>
#define MARROWFEN_HAVE_MALLINFO2 1
#endif

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_client::ClientStream;
using test_client::field;
using test_client::Fields;
using test_client::Gate;
using test_client::Http2Client;
using test_client::Http2Server;
using test_client::read_start_body;
using test_client::serve_test_routes;
using test_client::TestRoutes;
using test_client::Windows;
using test_support::HANG_GUARD;

// Waits until `done` holds, within the hang guard.
bool wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The descriptors this process holds, where the system shows them.
std::optional<std::size_t> open_descriptors() {
#ifdef __linux__
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
#else
    return std::nullopt;
#endif
}

// "Sun, 06 Nov 1994 08:49:37 GMT": letters where the shape has A, digits where it has 0.
bool is_imf_fixdate(std::string_view text) {
    constexpr std::string_view shape = "AAA, 00 AAA 0000 00:00:00 GMT";
    constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
    constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool fits = shape[i] == '0'   ? (text[i] >= '0' && text[i] <= '9')
                          : shape[i] == 'A' ? std::isalpha(static_cast<unsigned char>(text[i])) != 0
                                            : text[i] == shape[i];
        if (!fits) return false;
    }
    return days.find(text.substr(0, 3)) % 4 == 0 && months.find(text.substr(8, 3)) % 4 == 0;
}

// ---- Against the control API's own routes ----

class Http2ControlApiTest : public ::testing::Test {
protected:
    Http2Server server;
    Http2Client client{server.port()};
};

TEST_F(Http2ControlApiTest, AnnouncesItsFixedSettingsAndConnectionWindow) {
    ASSERT_TRUE(client.pump_until(
        [&] { return !client.server_settings().empty() && client.connection_window_increment(); }));
    std::map<std::int32_t, std::uint32_t> announced;
    for (const auto& entry : client.server_settings()) announced[entry.settings_id] = entry.value;
    const std::map<std::int32_t, std::uint32_t> expected{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16777216},
    };
    EXPECT_EQ(announced, expected);  // in particular no MAX_CONCURRENT_STREAMS and no extended CONNECT
    EXPECT_EQ(65535 + *client.connection_window_increment(), 1048576);
}

TEST_F(Http2ControlApiTest, PingAnswersTheVersionWithLengthTypeAndDate) {
    const auto id = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until_answered(id));
    const ClientStream& ping = client.stream(id);
    EXPECT_EQ(ping.status, "200");
    EXPECT_EQ(ping.body, "2024125");
    EXPECT_EQ(field(ping, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(field(ping, "content-length"), "7");
    EXPECT_TRUE(is_imf_fixdate(field(ping, "date"))) << field(ping, "date");
}

TEST_F(Http2ControlApiTest, ManyStreamsOnOneConnectionAreEachAnswered) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(client.request("GET", "/ping/" + std::to_string(i)));
    ASSERT_TRUE(client.pump_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).answered; });
    }));
    for (const auto id : ids) {
        EXPECT_EQ(client.stream(id).status, "200");
        EXPECT_EQ(client.stream(id).body, "2024125");
    }
}

TEST_F(Http2ControlApiTest, RefusalsCarryTheirStatusAndText) {
    struct Case {
        std::string method;
        std::string path;
        Fields extra;
        std::string status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"PUT", "/ping", {}, "405", "HTTP method not allowed"},
        {"GET", "/", {}, "405", "HTTP method not allowed"},
        {"POST",
         "/start",
         {{"content-type", "text/plain"}},
         "415",
         "The request's content-type is not supported"},
        {"POST",
         "/start",
         {},
         "400",
         "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
    };
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) ids.push_back(client.request(c.method, c.path, c.extra));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].method + " " + cases[i].path);
        ASSERT_TRUE(client.pump_until_answered(ids[i]));
        const ClientStream& answer = client.stream(ids[i]);
        EXPECT_EQ(answer.status, cases[i].status);
        EXPECT_EQ(answer.body, cases[i].body);
        EXPECT_EQ(field(answer, "content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(field(answer, "content-length"), std::to_string(cases[i].body.size()));
        EXPECT_EQ(answer.fields.count("allow"), 0u);
    }
}

TEST_F(Http2ControlApiTest, HeadIsRefusedWithALengthButNoBody) {
    const auto id = client.request("HEAD", "/ping");
    ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
    EXPECT_EQ(client.stream(id).status, "405");
    EXPECT_EQ(field(client.stream(id), "content-length"), "23");
    EXPECT_EQ(client.stream(id).body, "");
    EXPECT_EQ(client.stream(id).close_code, NGHTTP2_NO_ERROR);
}

TEST_F(Http2ControlApiTest, MalformedStartBodyIsADecodeRefusal) {
    const auto id = client.submit({{":method", "POST"},
                                   {":scheme", "http"},
                                   {":authority", "localhost"},
                                   {":path", "/start"},
                                   {"content-type", "application/json"}},
                                  std::string("[1, 2]"));
    client.allow_body(id, 6, true);
    ASSERT_TRUE(client.pump_until_answered(id));
    EXPECT_EQ(client.stream(id).status, "400");
    EXPECT_EQ(client.stream(id).body.rfind("Request body deserialize error: ", 0), 0u)
        << client.stream(id).body;
}

TEST_F(Http2ControlApiTest, ResetWhileTheBodyArrivesEndsOnlyThatStream) {
    const auto start = client.submit({{":method", "POST"},
                                      {":scheme", "http"},
                                      {":authority", "127.0.0.1"},
                                      {":path", "/start"},
                                      {"content-type", "application/json"}},
                                     std::string(R"({"path": "never-launched", "arg": ""})"));
    client.allow_body(start, 10, false);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(start).sent == 10; }));
    client.reset(start);
    const auto ping = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until_answered(ping));
    EXPECT_EQ(client.stream(ping).body, "2024125");
    EXPECT_TRUE(client.stream(start).closed);
    EXPECT_EQ(client.stream(start).status, "");
    EXPECT_FALSE(client.connection_ended());
}

// The ping route responds at the end of its head: the body is not waited for, and what still
// arrives soon after, more than both flow-control windows, is acknowledged so that the connection
// goes on.
TEST_F(Http2ControlApiTest, UnreadBodyIsNotWaitedForAndStillAcknowledged) {
    const std::size_t three_windows = 3 * 1048576;
    const auto ping = client.submit(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/ping"}},
        std::string(three_windows, 'x'));
    ASSERT_TRUE(client.pump_until_answered(ping));
    EXPECT_EQ(client.stream(ping).sent, 0u);
    EXPECT_EQ(client.stream(ping).body, "2024125");
    client.allow_body(ping, three_windows, true);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(ping).upload_done; }));
    const auto next = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until_answered(next));
    EXPECT_EQ(client.stream(next).body, "2024125");
}

// A body that does not end soon after its complete response is asked to stop: RST_STREAM(NO_ERROR),
// and the connection goes on.
TEST_F(Http2ControlApiTest, ABodyThatGoesOnAfterTheResponseIsAskedToStop) {
    const auto ping = client.submit(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/ping"}},
        std::string(1024, 'x'));
    client.allow_body(ping, 10, false);
    ASSERT_TRUE(client.pump_until_answered(ping));
    EXPECT_EQ(client.stream(ping).body, "2024125");
    ASSERT_TRUE(client.pump_until([&] { return client.stream(ping).closed; }));
    EXPECT_EQ(client.stream(ping).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_FALSE(client.stream(ping).upload_done);
    const auto next = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until_answered(next));
    EXPECT_EQ(client.stream(next).body, "2024125");
}

// ---- Against routes of the test's own, to see what the session does around them ----

class Http2HookedTest : public ::testing::Test {
protected:
    ~Http2HookedTest() override { gate.open(); }  // before the server's workers are joined

    TestRoutes routes() {
        return {
            .route_head = [this](const RequestHead& head) -> RouteStep {
                {
                    std::lock_guard lock(mutex);
                    heads[head.target] = head;
                }
                // Blocking work runs on the server's other threads, as start and stop do.
                if (head.target == "/slow") {
                    return BlockingWork{[this, target = head.target] {
                        gate.pass();
                        return Response{200, "text/plain", "answer for " + target};
                    }};
                }
                if (head.target.rfind("/start", 0) == 0) return read_start_body();
                return Response{200, "text/plain", "answer for " + head.target};
            },
            .route_body = [](const RequestHead&, std::string_view body) -> Response {
                return {200, "text/plain", "body of " + std::to_string(body.size())};
            },
        };
    }

    std::optional<RequestHead> head_of(const std::string& target) {
        std::lock_guard lock(mutex);
        const auto found = heads.find(target);
        return found == heads.end() ? std::nullopt : std::optional(found->second);
    }

    Fields start_fields(Fields extra = {}) {
        Fields fields{
            {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/start"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    }

    Gate gate;
    std::mutex mutex;
    std::map<std::string, RequestHead> heads;
    Http2Server server{routes()};
};

TEST_F(Http2HookedTest, SlowStreamDoesNotHoldBackTheOthers) {
    Http2Client client(server.port());
    const auto slow = client.request("GET", "/slow");
    const auto fast = client.request("GET", "/fast");
    ASSERT_TRUE(client.pump_until_answered(fast));
    EXPECT_EQ(client.stream(fast).body, "answer for /fast");
    EXPECT_FALSE(client.stream(slow).answered);
    gate.open();
    ASSERT_TRUE(client.pump_until_answered(slow));
    EXPECT_EQ(client.stream(slow).body, "answer for /slow");
}

TEST_F(Http2HookedTest, AnswerForAStreamResetMeanwhileIsDropped) {
    Http2Client client(server.port());
    const auto slow = client.request("GET", "/slow");
    ASSERT_TRUE(client.pump_until([] { return true; }));
    ASSERT_TRUE(gate.wait_entered(1));
    client.reset(slow);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(slow).closed; }));
    gate.open();
    for (const std::string path : {"/after-1", "/after-2"}) {
        const auto next = client.request("GET", path);
        ASSERT_TRUE(client.pump_until_answered(next));
        EXPECT_EQ(client.stream(next).body, "answer for " + path);
    }
    EXPECT_EQ(client.stream(slow).status, "");
}

// A peer's end of input may be a half-close: the connection keeps its socket for the answer of the
// route under way. It ends once that answer is back, finding no peer; the connection lives until
// then, and others are served meanwhile.
TEST_F(Http2HookedTest, HangUpWhileARouteBlocksEndsTheConnectionOnceTheAnswerIsBack) {
    const auto before = open_descriptors();
    {
        Http2Client client(server.port());
        client.request("GET", "/slow");
        ASSERT_TRUE(client.pump_until([] { return true; }));
        ASSERT_TRUE(gate.wait_entered(1));
    }
    {
        Http2Client next(server.port());
        const auto id = next.request("GET", "/fast");
        ASSERT_TRUE(next.pump_until_answered(id));
        EXPECT_EQ(next.stream(id).body, "answer for /fast");
    }
    ASSERT_TRUE(server.wait_ended(1));  // `next`
    EXPECT_EQ(gate.entered(), 1);
    gate.open();
    ASSERT_TRUE(server.wait_ended(2));
    if (before) {
        EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before; }));
    }
}

TEST_F(Http2HookedTest, StartBodyUpToTheLimitIsReadWhole) {
    Http2Client client(server.port());
    const auto id = client.submit(start_fields(), std::string(START_BODY_LIMIT, '{'));
    client.allow_body(id, START_BODY_LIMIT, true);
    ASSERT_TRUE(client.pump_until_answered(id));
    EXPECT_EQ(client.stream(id).status, "200");
    EXPECT_EQ(client.stream(id).body, "body of " + std::to_string(START_BODY_LIMIT));
}

TEST_F(Http2HookedTest, StartBodyPastTheLimitIsRefusedBeforeItEnds) {
    const Response too_large = start_body_too_large();
    struct Case {
        const char* name;
        Fields extra;
        std::size_t sent_before_answer;
    };
    const std::vector<Case> cases{
        {"declared by content-length", {{"content-length", std::to_string(START_BODY_LIMIT + 1)}}, 0},
        {"grown past the limit", {}, START_BODY_LIMIT + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2Client client(server.port());
        const auto id = client.submit(start_fields(c.extra), std::string(START_BODY_LIMIT + 1, '['));
        client.allow_body(id, c.sent_before_answer, false);
        ASSERT_TRUE(client.pump_until_answered(id));
        EXPECT_EQ(client.stream(id).status, std::to_string(too_large.status));
        EXPECT_EQ(client.stream(id).body, too_large.body);
        EXPECT_FALSE(client.stream(id).upload_done);
    }
}

// The guard's fields are chosen as for HTTP/1; a host field that names another host than
// :authority makes the request malformed, and no route sees it.
TEST_F(Http2HookedTest, RouteHeadTakesHostAndFirstFieldsFromTheRequest) {
    Http2Client client(server.port());
    const Fields base{{":method", "POST"}, {":scheme", "http"}};
    const auto with = [&](Fields extra) {
        Fields fields = base;
        fields.insert(fields.end(), extra.begin(), extra.end());
        return client.submit(fields, std::nullopt);
    };
    const std::vector<std::int32_t> ids{
        with({{":authority", "localhost:47890"}, {":path", "/authority"}, {"host", "LocalHost:47890"}}),
        with({{":path", "/host"}, {"host", "127.0.0.1"}}),
        with({{":authority", "127.0.0.1"}, {":path", "/contradicted"}, {"host", "evil.example"}}),
        with({{":authority", "localhost"},
              {":path", "/fields?x=1"},
              {"content-type", "application/json"},
              {"content-type", "text/plain"},
              {"origin", "http://page.example"},
              {"sec-fetch-site", "cross-site"}}),
    };
    ASSERT_TRUE(client.pump_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
    }));
    EXPECT_FALSE(client.stream(ids[2]).answered);
    EXPECT_EQ(client.stream(ids[2]).close_code, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_FALSE(head_of("/contradicted").has_value());

    const auto authority = head_of("/authority");
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->method, "POST");
    EXPECT_EQ(authority->host, "localhost:47890");
    EXPECT_EQ(authority->content_type, std::nullopt);
    EXPECT_EQ(authority->origin, std::nullopt);

    const auto host = head_of("/host");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->host, "127.0.0.1");

    const auto fields = head_of("/fields?x=1");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->content_type, "application/json");
    EXPECT_EQ(fields->origin, "http://page.example");
    EXPECT_EQ(fields->sec_fetch_site, "cross-site");
}

// A field block counts name, value and 32 for each field, however few bytes it took: one that
// refers to a 4000-byte table entry thousands of times is reset once its list passes the announced
// 16 MiB, and the connection goes on with its compression state intact.
TEST_F(Http2HookedTest, HeaderListPastTheAnnouncedSizeIsReset) {
    constexpr std::size_t PSEUDO_FIELDS = 42 + 43 + 42 + 51;  // :method GET, :scheme, :path /ping, :authority
    constexpr std::size_t ENTRY = 6 + 4000 + 32;              // x-bomb
    static_assert(PSEUDO_FIELDS + ENTRY * 4154 <= HTTP2_MAX_HEADER_LIST_SIZE);
    static_assert(PSEUDO_FIELDS + ENTRY * 4155 > HTTP2_MAX_HEADER_LIST_SIZE);
    struct Case {
        std::size_t references;  // to the entry, after the field that adds it
        std::string end;
    };
    const std::vector<Case> cases{
        {4153, "answered"},
        {4154, "reset " + std::to_string(NGHTTP2_ENHANCE_YOUR_CALM)},
        {0, "answered"},
    };
    h2_wire::Connection peer;
    ASSERT_TRUE(peer.connect(server.port(), HANG_GUARD));
    peer.send(h2_wire::opening());
    std::uint32_t stream = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.references);
        std::string block = h2_wire::encode(h2_wire::request_fields("GET", "/ping")) +
                            h2_wire::hpack_indexed_literal("x-bomb", std::string(4000, 'a'));
        block.append(c.references, static_cast<char>(0x80 | 62));
        peer.send(h2_wire::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
                                 block));
        EXPECT_EQ(peer.stream_end(stream, std::chrono::steady_clock::now() + HANG_GUARD), c.end);
        stream += 2;
    }
}

// A connection-level protocol error (DATA on stream 0) is answered with GOAWAY and ends the connection.
TEST_F(Http2HookedTest, ProtocolErrorEndsTheConnectionWithGoaway) {
    h2_wire::Connection peer;
    ASSERT_TRUE(peer.connect(server.port(), HANG_GUARD));
    peer.send(h2_wire::opening() + h2_wire::frame(NGHTTP2_DATA, 0, 0, "x"));  // DATA on stream 0

    const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
    std::optional<std::uint32_t> goaway_code;
    while (const auto got = peer.next_frame(until)) {
        if (got->type == NGHTTP2_GOAWAY) goaway_code = h2_wire::u32_at(got->payload, 4);
    }
    ASSERT_TRUE(peer.ended()) << "the connection stayed open";
    EXPECT_EQ(goaway_code, NGHTTP2_PROTOCOL_ERROR);
    EXPECT_TRUE(server.wait_ended(1));
}

// The backpressure and bounds fixtures run their server on a pool of threads, and on one thread as
// each of the service's workers runs.
const auto SERVER_THREADS = ::testing::Values(std::size_t{4}, std::size_t{1});
std::string server_threads_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return info.param == 1 ? "OneThread" : "FourThreads";
}

// ---- Backpressure: a connection stops reading instead of piling up work for its peer ----

class Http2BackpressureTest : public ::testing::TestWithParam<std::size_t> {
protected:
    ~Http2BackpressureTest() override { gate.open(); }  // before the server's workers are joined

    void serve(TestRoutes routes, std::optional<std::size_t> threads = std::nullopt) {
        routes.on_read_paused = [this](Http2ReadPause reason) {
            std::lock_guard lock(mutex);
            ++pauses[reason];
            paused.notify_all();
        };
        server.emplace(std::move(routes), threads.value_or(GetParam()));
    }
    bool wait_paused(Http2ReadPause reason) {
        std::unique_lock lock(mutex);
        return paused.wait_for(lock, HANG_GUARD, [&] { return pauses[reason] > 0; });
    }
    static bool all_answered(Http2Client& client, const std::vector<std::int32_t>& ids) {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).answered; });
    }
    static Response answer(std::string body) { return {200, "text/plain", std::move(body)}; }

    Gate gate;
    std::mutex mutex;
    std::condition_variable paused;
    std::map<Http2ReadPause, int> pauses;
    std::optional<Http2Server> server;  // last: goes first, while the gate is open
};

// Far more requests than the cap against a route whose work blocks: the connection takes exactly
// the cap of them and reads no further until they answer; then it serves the rest.
TEST_P(Http2BackpressureTest, ReadingStopsWhileTheRouteTasksReachTheirCap) {
    constexpr int REQUESTS = 1000;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> calls{0};
    serve({.route_head = [&](const RequestHead&) -> RouteStep {
               return BlockingWork{[&] {
                   ++calls;
                   const int now = ++inside;
                   for (int most = most_inside;
                        most < now && !most_inside.compare_exchange_weak(most, now);) {
                   }
                   gate.pass();
                   --inside;
                   return answer("done");
               }};
           },
           .route_body = [](const RequestHead&, std::string_view) { return Response{}; }},
          HTTP2_WORK_CAP + 8);  // more threads than the cap: every task taken runs at once
    Http2Client client(server->port());
    ASSERT_TRUE(client.pump_until([&] { return !client.server_settings().empty(); }));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < REQUESTS; ++i) ids.push_back(client.request("GET", "/blocks"));
    ASSERT_TRUE(client.pump_until([] { return true; }));  // all sent, none answered

    ASSERT_TRUE(gate.wait_entered(static_cast<int>(HTTP2_WORK_CAP)));
    ASSERT_TRUE(wait_paused(Http2ReadPause::work));
    EXPECT_EQ(gate.entered(), static_cast<int>(HTTP2_WORK_CAP));
    gate.open();
    ASSERT_TRUE(client.pump_until([&] { return all_answered(client, ids); }));
    EXPECT_EQ(calls, REQUESTS);
    EXPECT_LE(most_inside, static_cast<int>(HTTP2_WORK_CAP));
    for (const auto id : ids) EXPECT_EQ(client.stream(id).body, "done");
}

// A client sends many requests for large answers and reads none: the connection stops reading
// before it has taken them all, instead of queuing every answer; once the client reads, all come.
TEST_P(Http2BackpressureTest, ReadingStopsWhileThePeerDoesNotReadTheAnswers) {
    constexpr int REQUESTS = 2000;
    constexpr std::size_t ANSWER_SIZE = 16384;  // 32 MB in all, far more than the sockets buffer
    std::atomic<int> calls{0};
    serve({.route_head = [&](const RequestHead&) -> RouteStep {
               ++calls;
               return answer(std::string(ANSWER_SIZE, 'a'));
           },
           .route_body = [](const RequestHead&, std::string_view) { return Response{}; }});
    Http2Client client(server->port(), Windows::wide);
    ASSERT_TRUE(client.pump_until([&] { return !client.server_settings().empty(); }));
    std::vector<std::int32_t> ids;
    for (int i = 0; i < REQUESTS; ++i) ids.push_back(client.request("GET", "/large"));
    ASSERT_TRUE(client.pump_until([] { return true; }));  // all sent, none read

    ASSERT_TRUE(wait_paused(Http2ReadPause::unsent_output));
    EXPECT_LT(calls, REQUESTS);
    ASSERT_TRUE(client.pump_until([&] { return all_answered(client, ids); }));
    EXPECT_EQ(calls, REQUESTS);
    for (const auto id : ids) EXPECT_EQ(client.stream(id).body.size(), ANSWER_SIZE);
}

// Concurrent uploads, each at the route's limit and 6 MiB in all, are each read to the end.
TEST_P(Http2BackpressureTest, ConcurrentUploadsAreEachReadWhole) {
    constexpr int UPLOADS = 6;
    serve({.route_head = [&](const RequestHead&) -> RouteStep { return read_start_body(); },
           .route_body =
               [](const RequestHead&, std::string_view body) {
                   return answer("body of " + std::to_string(body.size()));
               }});
    Http2Client client(server->port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < UPLOADS; ++i) {
        ids.push_back(client.submit(
            {{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/start"}},
            std::string(START_BODY_LIMIT, '{')));
        client.allow_body(ids.back(), START_BODY_LIMIT, true);
    }
    ASSERT_TRUE(client.pump_until([&] { return all_answered(client, ids); }));
    for (const auto id : ids)
        EXPECT_EQ(client.stream(id).body, "body of " + std::to_string(START_BODY_LIMIT));
}

INSTANTIATE_TEST_SUITE_P(Threads, Http2BackpressureTest, SERVER_THREADS, server_threads_name);

// ---- Bounds: what one connection, and all of them together, hold for peers that do not read ----

class Http2BoundsTest : public ::testing::TestWithParam<std::size_t> {
protected:
    ~Http2BoundsTest() override { gate.open(); }  // before the server's workers are joined

    void serve(TestRoutes routes, std::optional<std::size_t> threads = std::nullopt) {
        routes.budgets = &*budgets;
        routes.send_timeout = send_timeout;
        server.emplace(std::move(routes), threads.value_or(GetParam()));
    }
    // Once the connections have ended, nothing of theirs is charged any more.
    void expect_released(int connections) {
        ASSERT_TRUE(server->wait_ended(connections));
        EXPECT_EQ(budgets->responses.used(), 0u);
        EXPECT_EQ(budgets->bodies.used(), 0u);
    }
    static TestRoutes routes_answering(std::size_t size) {
        return {.route_head = [size](const RequestHead& head) -> RouteStep {
                    if (head.target.rfind("/start", 0) == 0) return read_start_body();
                    return Response{200, "text/plain", std::string(size, 'a')};
                },
                .route_body =
                    [](const RequestHead&, std::string_view body) {
                        return Response{200, "text/plain", "body of " + std::to_string(body.size())};
                    }};
    }
    static std::size_t count(Http2Client& client, const std::vector<std::int32_t>& ids,
                             const std::function<bool(const ClientStream&)>& which) {
        return static_cast<std::size_t>(
            std::count_if(ids.begin(), ids.end(), [&](auto id) { return which(client.stream(id)); }));
    }

    std::optional<ProcessBudgets> budgets{std::in_place};  // before the server: its connections charge it
    std::chrono::steady_clock::duration send_timeout = SEND_TIMEOUT;
    Gate gate;
    std::optional<Http2Server> server;
};

// Answers wait for a window the peer never opens: the connection holds the cap of such streams
// and refuses the ones past it, and a stream that closes makes room for another.
TEST_P(Http2BoundsTest, StreamsPastTheCapAreRefusedUntilHeldOnesClose) {
    constexpr std::size_t EXTRA = 8;
    serve(routes_answering(16));
    Http2Client client(server->port(), Windows::closed);
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < HTTP2_STREAM_CAP + EXTRA; ++i) ids.push_back(client.request("GET", "/held"));
    const auto has_status = [](const ClientStream& stream) { return stream.status == "200"; };
    const auto refused = [](const ClientStream& stream) {
        return stream.closed && stream.close_code == NGHTTP2_REFUSED_STREAM && stream.status.empty();
    };
    ASSERT_TRUE(client.pump_until([&] {
        return count(client, ids, refused) == EXTRA && count(client, ids, has_status) == HTTP2_STREAM_CAP;
    }));
    for (std::size_t i = 0; i < HTTP2_STREAM_CAP; ++i) EXPECT_FALSE(client.stream(ids[i]).closed) << i;

    client.reset(ids.front());
    const auto next = client.request("GET", "/next");
    ASSERT_TRUE(client.pump_until([&] { return has_status(client.stream(next)); }));
    client.open_windows();
    ids.front() = next;
    ids.resize(HTTP2_STREAM_CAP);
    ASSERT_TRUE(client.pump_until(
        [&] { return count(client, ids, [](auto& s) { return s.answered; }) == ids.size(); }));
    for (const auto id : ids) EXPECT_EQ(client.stream(id).body, std::string(16, 'a'));
}

// The first two answers fill the budget, the other requests of that connection wait for them to
// drain, and a connection that holds nothing is served meanwhile.
TEST_P(Http2BoundsTest, AnswersPastTheBudgetWaitUntilTheirPeerTakesThem) {
    constexpr std::size_t ANSWER = 48 * 1024;
    constexpr std::size_t REQUESTS = 10;
    budgets.emplace(1024, 64 * 1024);  // the waiting heads count as undecided bodies
    serve(routes_answering(ANSWER), 1);
    Http2Client hoarder(server->port(), Windows::closed);
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < REQUESTS; ++i) ids.push_back(hoarder.request("GET", "/large"));
    const auto has_status = [](const ClientStream& stream) { return !stream.status.empty(); };
    ASSERT_TRUE(hoarder.pump_until([&] { return count(hoarder, ids, has_status) == 2; }));

    Http2Client other(server->port());
    const auto ping = other.request("GET", "/ping");
    ASSERT_TRUE(other.pump_until_answered(ping));
    EXPECT_EQ(other.stream(ping).body.size(), ANSWER);
    ASSERT_TRUE(hoarder.round_trip());
    EXPECT_EQ(count(hoarder, ids, has_status), 2u);
    EXPECT_EQ(count(hoarder, ids, [](auto& s) { return s.closed; }), 0u);  // waiting, not refused
    EXPECT_EQ(budgets->responses.used(), 2 * ANSWER);
    const std::size_t head =
        std::string_view("GET/large127.0.0.1:").size() + std::to_string(server->port()).size();
    EXPECT_EQ(budgets->bodies.used(), (REQUESTS - 2) * head);
    const auto too_long = hoarder.request("GET", "/large?" + std::string(1024, 'x'));
    ASSERT_TRUE(hoarder.pump_until([&] { return hoarder.stream(too_long).closed; }));
    EXPECT_EQ(hoarder.stream(too_long).close_code, NGHTTP2_REFUSED_STREAM);

    hoarder.open_windows();
    ASSERT_TRUE(hoarder.pump_until(
        [&] { return count(hoarder, ids, [](auto& s) { return s.answered; }) == REQUESTS; }));
    for (const auto id : ids) EXPECT_EQ(hoarder.stream(id).body.size(), ANSWER);
}

// Start bodies that never end, each at the route's limit: as many are kept as the smaller budget
// has room for, the others are refused, and the kept ones are read to the end.
TEST_P(Http2BoundsTest, BodiesPastTheirBudgetsAreRefused) {
    struct Case {
        const char* name;
        std::size_t process_budget;
        std::size_t uploads;
        std::size_t kept;
    };
    const std::vector<Case> cases{
        {"the process's budget", 2 * START_BODY_LIMIT, 4, 2},
        {"the connection's budget", 64 * START_BODY_LIMIT,
         HTTP2_CONNECTION_BODY_BUDGET / START_BODY_LIMIT + 2,
         HTTP2_CONNECTION_BODY_BUDGET / START_BODY_LIMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        budgets.emplace(c.process_budget, PROCESS_RESPONSE_BUDGET);
        serve(routes_answering(16));
        auto client_owner = std::make_unique<Http2Client>(server->port());
        Http2Client& client = *client_owner;
        std::vector<std::int32_t> ids;
        for (std::size_t i = 0; i < c.uploads; ++i) {
            ids.push_back(client.submit(
                {{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/start"}},
                std::string(START_BODY_LIMIT, '{')));
            client.allow_body(ids.back(), START_BODY_LIMIT, false);
        }
        const auto refused = [](const ClientStream& s) {
            return s.closed && s.close_code == NGHTTP2_REFUSED_STREAM;
        };
        const auto all_sent = [](const ClientStream& s) { return s.sent == START_BODY_LIMIT; };
        ASSERT_TRUE(client.pump_until([&] {
            return count(client, ids, refused) == c.uploads - c.kept &&
                   count(client, ids, [&](auto& s) { return all_sent(s) && !s.closed; }) == c.kept;
        }));
        ASSERT_TRUE(client.round_trip());
        EXPECT_EQ(budgets->bodies.used(), c.kept * START_BODY_LIMIT);
        std::vector<std::int32_t> kept;
        for (const auto id : ids) {
            if (!client.stream(id).closed) kept.push_back(id);
        }
        for (const auto id : kept) client.allow_body(id, START_BODY_LIMIT, true);
        ASSERT_TRUE(client.pump_until(
            [&] { return count(client, kept, [](auto& s) { return s.answered; }) == kept.size(); }));
        for (const auto id : kept)
            EXPECT_EQ(client.stream(id).body, "body of " + std::to_string(START_BODY_LIMIT));
        EXPECT_EQ(budgets->bodies.used(), 0u);
        client_owner.reset();
        expect_released(1);
    }
}

// A peer that takes nothing of what waits for it, be it for its window or on its socket, loses
// the connection after the send timeout; a connection with nothing to send stays open.
TEST_P(Http2BoundsTest, PeerThatTakesNothingIsClosedAfterTheSendTimeout) {
    struct Case {
        const char* name;
        Windows windows;
        std::size_t answer;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"its window stays closed", Windows::closed, 16, 1},
        {"it reads nothing", Windows::wide, 262144, 256},  // 64 MiB, far more than the sockets buffer
    };
    send_timeout = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        budgets.emplace();
        serve(routes_answering(c.answer));
        Http2Client client(server->port(), c.windows);
        for (std::size_t i = 0; i < c.requests; ++i) client.request("GET", "/large");
        ASSERT_TRUE(client.pump_until([] { return true; }));  // sent, and nothing read from now on
        expect_released(1);
    }
    server.reset();
    budgets.emplace();
    serve(routes_answering(16));
    Http2Client idle(server->port());
    const auto first = idle.request("GET", "/ping");
    ASSERT_TRUE(idle.pump_until_answered(first));
    // Two connections, one after the other, each whose window stays closed: each ends when its
    // send timeout passes, so once both have, the idle one has waited past two of them.
    for (int ended = 1; ended <= 2; ++ended) {
        Http2Client stuck(server->port(), Windows::closed);
        stuck.request("GET", "/large");
        ASSERT_TRUE(stuck.pump_until([] { return true; }));
        ASSERT_TRUE(server->wait_ended(ended));
    }
    const auto second = idle.request("GET", "/ping");
    ASSERT_TRUE(idle.pump_until_answered(second));
    EXPECT_FALSE(idle.connection_ended());
}

INSTANTIATE_TEST_SUITE_P(Threads, Http2BoundsTest, SERVER_THREADS, server_threads_name);

// A stream's request must arrive whole within the receive timeout of its HEADERS, or the connection
// goes, as an HTTP/1 connection does: a body that does not come ends the connection with
// GOAWAY(NO_ERROR); a header block that does not end ends it with GOAWAY(PROTOCOL_ERROR), since its
// header compression state cannot go on without the rest.
TEST(Http2ReceiveDeadline, EndsTheConnectionOfARequestThatDoesNotArriveWhole) {
    using h2_wire::frame;
    using Clock = std::chrono::steady_clock;
    TestRoutes routes;
    routes.route_head = [](const RequestHead& head) -> RouteStep {
        if (head.method == "POST") return read_start_body();
        return Response{200, "text/plain", "ok"};
    };
    routes.route_body = [](const RequestHead&, std::string_view) {
        return Response{200, "text/plain", "read"};
    };
    routes.receive_timeout = std::chrono::milliseconds(200);
    Http2Server server(routes, 1);
    const std::string post =
        h2_wire::encode(h2_wire::request_fields("POST", "/start", {{"content-length", "5"}}));
    const std::string ping = h2_wire::encode(h2_wire::request_fields("GET", "/ping"));
    // What the peer saw until the connection ended: resets and GOAWAYs with their codes.
    const auto ending = [](h2_wire::Connection& peer) {
        std::string seen;
        const auto until = Clock::now() + HANG_GUARD;
        while (const auto got = peer.next_frame(until)) {
            if (got->type == h2_wire::RST_STREAM)
                seen += "reset " + std::to_string(h2_wire::u32_at(got->payload)) + "; ";
            if (got->type == h2_wire::GOAWAY)
                seen += "goaway " + std::to_string(h2_wire::u32_at(got->payload, 4)) + "; ";
        }
        return seen + (peer.ended() ? "closed" : "left open");
    };

    h2_wire::Connection body_never_comes;
    ASSERT_TRUE(body_never_comes.connect(server.port(), HANG_GUARD));
    body_never_comes.send(h2_wire::opening() +
                          frame(h2_wire::HEADERS, h2_wire::END_HEADERS | h2_wire::END_STREAM, 1, ping) +
                          frame(h2_wire::HEADERS, h2_wire::END_HEADERS, 3, post));
    EXPECT_EQ(body_never_comes.stream_end(1, Clock::now() + HANG_GUARD), "answered");
    EXPECT_EQ(ending(body_never_comes), "goaway 0; closed");  // NO_ERROR

    h2_wire::Connection block_never_ends;
    ASSERT_TRUE(block_never_ends.connect(server.port(), HANG_GUARD));
    block_never_ends.send(h2_wire::opening() +
                          frame(h2_wire::HEADERS, h2_wire::END_STREAM, 1, ping));  // no END_HEADERS
    EXPECT_EQ(ending(block_never_ends), "goaway 1; closed");                       // PROTOCOL_ERROR
    EXPECT_TRUE(server.wait_ended(2));
}

#ifdef MARROWFEN_HAVE_MALLINFO2
// A connection that stays open serves any number of requests in bounded memory: nghttp2 must not keep
// the streams that have closed. The session and its routes run on this thread's io_context, so what
// they allocate is counted in the main arena that mallinfo2 reports; the client runs on a thread of
// its own.
TEST(Http2LongConnection, DoesNotGrowWithTheStreamsItCarried) {
    constexpr int WARM_UP = 500;
    constexpr int STREAMS = 20000;
    // A kept stream costs nghttp2 over 200 bytes: 4 MB and more for all of them.
    constexpr std::size_t ALLOWED_GROWTH = 1024 * 1024;

    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const TestRoutes routes{
        .route_head = [](const RequestHead&) -> RouteStep {
            return Response{.status = 200, .content_type = {}, .body = "x"};
        },
        .route_body = [](const RequestHead&, std::string_view) { return Response{}; },
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            std::string received(4096, '\0');
            received.resize(co_await socket.async_read_some(asio::buffer(received), asio::use_awaitable));
            co_await serve_test_routes(std::move(socket), std::move(received), io.get_executor(), routes);
        },
        asio::detached);

    auto in_use_on_server = [&] {
        std::promise<std::size_t> measured;
        asio::post(io, [&] { measured.set_value(mallinfo2().uordblks); });
        return measured.get_future().get();
    };
    std::size_t before = 0;
    std::size_t after = 0;
    bool all_answered = true;
    std::thread client_thread([&, port = acceptor.local_endpoint().port()] {
        Http2Client client(port);
        auto requests = [&](int count) {
            for (int i = 0; i < count && all_answered; ++i) {
                const std::int32_t id = client.request("GET", "/ping");
                all_answered = client.pump_until_answered(id);
                client.forget(id);  // the client's own record must not count
            }
        };
        requests(WARM_UP);
        before = in_use_on_server();
        requests(STREAMS);
        after = in_use_on_server();
    });
    io.run();
    client_thread.join();
    ASSERT_TRUE(all_answered);
    EXPECT_LT(after, before + ALLOWED_GROWTH) << "grew by " << after - before << " bytes";
}
#endif

}  // namespace
}  // namespace marrowfen::hub
