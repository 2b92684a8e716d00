// How connections end, on both protocols and every route: clients that hang up before their answer,
// that half-close after their request, that contradict themselves, and that close gracefully at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "service_suite.hpp"
#include "support/h2_wire.hpp"
#include "test_text.hpp"

namespace marrowfen::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t PORT = 47890;
constexpr auto BOUND = std::chrono::seconds(60);  // a hang guard only

struct Route {
    const char* name;
    const char* method;
    const char* path;
    bool has_body;
};

// A start whose program cannot be found launches nothing, and is answered all the same.
const std::string MISSING_PROGRAM = R"({"path":"/nonexistent/marrowfen-e2e-program","arg":""})";

constexpr Route ROUTES[] = {
    {"ping", "GET", "/ping", false},
    {"logs", "GET", "/logs", false},
    {"stop", "POST", "/stop", false},
    {"start", "POST", "/start", true},
};

std::string http1_request(const Route& route) {
    std::string request = std::string(route.method) + " " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (route.has_body) {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(MISSING_PROGRAM.size()) +
            "\r\n\r\n" + MISSING_PROGRAM;
    } else {
        request += "\r\n";
    }
    return request;
}

std::string http2_request(const Route& route, std::uint32_t stream = 1) {
    return h2_wire::request(stream, route.method, route.path, route.has_body ? &MISSING_PROGRAM : nullptr);
}

// What came back on an HTTP/2 connection: each stream's :status and reset code.
struct Answers {
    std::map<std::uint32_t, std::string> status;
    std::map<std::uint32_t, std::uint32_t> reset;
};

// Reads frames until `done` holds of what came, or the connection ends or the bound passes; whether
// `done` held.
bool read_until(h2_wire::Connection& client, Answers& answers, const std::function<bool()>& done) {
    const auto until = Clock::now() + BOUND;
    while (!done()) {
        const auto got = client.next_frame(until);
        if (!got) return false;
        if (got->type == h2_wire::HEADERS && got->field(":status"))
            answers.status[got->stream] = *got->field(":status");
        if (got->type == h2_wire::RST_STREAM) answers.reset[got->stream] = h2_wire::u32_at(got->payload);
    }
    return true;
}

bool ping_answers_on_both_protocols() {
    for (const HttpVersion version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        HttpRequest ping;
        ping.version = version;
        ping.target = "/ping";
        if (http(ping).body != "2024125") return false;
    }
    return true;
}

class ConnectionEndTest : public ServiceSuite {};

// Clients that send a request and close before its answer, eight at a time, half of them with a
// reset: the connection's work outlives it, and must find it gone safely. Under Wine the clients
// close with a FIN only: there a client's reset of a connection not yet accepted stops Wine's
// AcceptEx for good (docs/testing.md).
TEST_F(ConnectionEndTest, HangUpsInTheMiddleOfEveryRouteLeaveTheServiceServing) {
    const int rounds = service_->is_windows() ? 40 : 100;
    for (const bool http2 : {false, true}) {
        for (const Route& route : ROUTES) {
            SCOPED_TRACE(std::string(http2 ? "HTTP/2 " : "HTTP/1.1 ") + route.name);
            const std::string request =
                http2 ? h2_wire::opening() + http2_request(route) : http1_request(route);
            std::atomic<int> failed_connects = 0;
            std::vector<std::thread> clients;
            for (int t = 0; t < 8; ++t) {
                clients.emplace_back([&, t] {
                    for (int i = 0; i < rounds; ++i) {
                        h2_wire::Connection client;
                        if (!client.connect(PORT, BOUND) || !client.send(request)) ++failed_connects;
                        if (!service_->is_windows() && (i + t) % 2 == 0) client.reset();
                    }
                });
            }
            for (auto& client : clients) client.join();
            EXPECT_EQ(failed_connects, 0);
            ASSERT_TRUE(service_->process_alive());
            ASSERT_TRUE(ping_answers_on_both_protocols());
        }
    }
}

// A client that shuts its sending side after the request still reads: every route answers it,
// and the service then closes the connection.
TEST_F(ConnectionEndTest, HalfClosedConnectionsAreAnsweredOnEveryRoute) {
    for (const bool http2 : {false, true}) {
        for (const Route& route : ROUTES) {
            SCOPED_TRACE(std::string(http2 ? "HTTP/2 " : "HTTP/1.1 ") + route.name);
            if (http2) {
                h2_wire::Connection client;
                ASSERT_TRUE(client.connect(PORT, BOUND));
                ASSERT_TRUE(client.send(h2_wire::opening() + http2_request(route)));
                client.shut_write();
                Answers answers;
                read_until(client, answers, [] { return false; });
                EXPECT_TRUE(client.ended());
                EXPECT_EQ(answers.status[1], "200");
            } else {
                loopback::Socket client;
                ASSERT_TRUE(client.connect(PORT, Clock::now() + BOUND));
                ASSERT_TRUE(client.send(http1_request(route), Clock::now() + BOUND));
                client.shut_write();
                std::string received;
                ASSERT_TRUE(client.read_to_end(received, Clock::now() + BOUND));
                EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
            }
        }
    }
}

// :authority and a host field that name two hosts: the request is malformed (RFC 9113, section
// 8.3.1), whichever of them the guard would have read, and the connection goes on.
TEST_F(ConnectionEndTest, HostThatContradictsTheAuthorityIsRefused) {
    h2_wire::Connection client;
    ASSERT_TRUE(client.connect(PORT, BOUND));
    ASSERT_TRUE(client.send(h2_wire::opening() +
                            h2_wire::request(1, "GET", "/ping", nullptr, {{"host", "evil.example"}}) +
                            h2_wire::request(3, "GET", "/ping")));
    Answers answers;
    ASSERT_TRUE(
        read_until(client, answers, [&] { return answers.reset.contains(1) && answers.status.contains(3); }));
    EXPECT_EQ(answers.reset[1], h2_wire::PROTOCOL_ERROR);
    EXPECT_EQ(answers.status[3], "200");
    EXPECT_FALSE(answers.status.contains(1));
}

// A peer's GOAWAY says which of this side's streams it still takes; its own requests, sent before
// or after it in the same write, are answered.
TEST_F(ConnectionEndTest, RequestsAroundThePeersGoawayAreAnswered) {
    const Route ping = ROUTES[0];
    const Route start = ROUTES[3];
    for (const bool goaway_first : {true, false}) {
        SCOPED_TRACE(goaway_first ? "GOAWAY, then HEADERS" : "HEADERS, then GOAWAY");
        for (const Route& route : {ping, start}) {
            SCOPED_TRACE(route.name);
            h2_wire::Connection client;
            ASSERT_TRUE(client.connect(PORT, BOUND));
            const std::string goaway = h2_wire::goaway(0, 0);
            const std::string request = http2_request(route);
            ASSERT_TRUE(
                client.send(h2_wire::opening() + (goaway_first ? goaway + request : request + goaway)));
            Answers answers;
            ASSERT_TRUE(read_until(client, answers, [&] { return answers.status.contains(1); }));
            EXPECT_EQ(answers.status[1], "200");
        }
    }
}

// node:http2's documented graceful close, right after its request on a connected session: its
// SETTINGS, GOAWAY and the request's HEADERS reach the service in one segment.
TEST_F(ConnectionEndTest, NodeClientThatClosesRightAfterItsRequestIsAnswered) {
    const ProgramRun node = run_command(
        "node -e \"const h = require('node:http2'); const s = h.connect('http://127.0.0.1:47890');"
        " s.on('error', (e) => { process.stderr.write('session ' + e.code); process.exitCode = 1; });"
        " s.on('connect', () => { const r = s.request({':path': '/ping'}); let b = ''; r.setEncoding('utf8');"
        " r.on('data', (d) => { b += d; }); r.on('end', () => { process.stdout.write(b); });"
        " r.on('error', (e) => { process.stderr.write('stream ' + e.code); process.exitCode = 1; });"
        " s.close(); });\"");
    ASSERT_NE(node.exit_code, 127) << "node is not installed (Debian package nodejs)";
    EXPECT_EQ(node.exit_code, 0) << node.err;
    EXPECT_EQ(node.out, "2024125");
}

}  // namespace
}  // namespace marrowfen::e2e
