// The listener as the service runs it, on a free port: the platform's own listening socket and way
// of taking connections, and a task per connection on the workers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/hub/listener/socket.hpp"
#include "support/h2_wire.hpp"
#include "support/hang_guard.hpp"
#include "support/listening_service.hpp"
#include "support/raw_http_client.hpp"

namespace marrowfen::hub {
namespace {

using test_client::Client;
using test_support::HANG_GUARD;

#ifdef _WIN32
constexpr int ADDRESS_IN_USE = 10048;  // WSAEADDRINUSE
#else
constexpr int ADDRESS_IN_USE = 98;  // EADDRINUSE
#endif

class Listening : public ::testing::Test {
protected:
    test_client::ListeningService service_;
    const std::uint16_t port_ = service_.port();
};

TEST_F(Listening, ServesClientsThatConnectAtTheSameTime) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(port_));
    // Answered in the reverse order of connecting: no connection waits for another.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
        (*it)->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto response = (*it)->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "2024125");
    }
    // Each connection stays open for more.
    for (auto& client : clients) {
        client->send("POST /stop HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), 200);
        EXPECT_TRUE(client->closed_by_server());
    }
}

TEST_F(Listening, ServesHttp2OnTheSamePort) {
    h2_wire::Connection client;
    ASSERT_TRUE(client.connect(port_, HANG_GUARD));
    client.send(h2_wire::opening());
    const auto first = client.next_frame(std::chrono::steady_clock::now() + HANG_GUARD);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, h2_wire::SETTINGS);  // the server's
}

TEST_F(Listening, ASecondListenerOnThePortFails) {
    Result<NativeSocket, SocketError> second = create_listener_socket(port_);
    ASSERT_TRUE(second.has_error());
    EXPECT_EQ(second.error().code, ADDRESS_IN_USE);
}

// Near the descriptor limit each new connection sheds the oldest idle one, so idle clients cannot
// lock the others out; a connection with a request under way is never shed.
TEST(ListeningNearTheLimit, NewClientsAreServedAndTheOldestIdleConnectionsGo) {
    // 12 connections against room for 6: six sheds among nine idle ones, and never the newcomer. A connection
    // turns idle just after its answer is written, and the next client may be served by another worker before
    // that: each is seen idle before the next one connects, so that the idle list holds them in the order
    // they came.
    constexpr std::size_t CAPACITY = 6;
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    test_client::ListeningService service(CAPACITY);
    // Not idle: a connection that has not made its first request yet.
    Client newcomer(service.port());
    newcomer.send("GET /pi");
    // The oldest: an HTTP/2 connection with no stream open, after its first request, is as idle as
    // a keep-alive one.
    h2_wire::Connection idle_http2;
    ASSERT_TRUE(idle_http2.connect(service.port(), HANG_GUARD));
    idle_http2.send(h2_wire::opening() + h2_wire::request(1, "GET", "/ping"));
    ASSERT_EQ(idle_http2.stream_end(1, std::chrono::steady_clock::now() + HANG_GUARD), "answered");
    ASSERT_TRUE(service.wait_idle(1));
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Client>(service.port()));
        idle.back()->send(ping);
        ASSERT_TRUE(idle.back()->read_response()) << i;
        // From the sixth connection on, each one accepted sheds one, before it counts.
        ASSERT_TRUE(service.wait_idle(std::min<std::size_t>(i + 2, 4))) << i;
    }
    Client busy(service.port());
    busy.send("GET /ping HTTP/1.1\r\nHo");
    Client fresh(service.port());
    fresh.send(ping);
    const auto answered = fresh.read_response();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "2024125");

    EXPECT_TRUE(idle_http2.closed_by(std::chrono::steady_clock::now() + HANG_GUARD));
    EXPECT_TRUE(idle.front()->closed_by_server());
    newcomer.send("ng HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(newcomer.read_response());
    busy.send("st: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(busy.read_response());
    idle.back()->send(ping);
    EXPECT_TRUE(idle.back()->read_response());
}

}  // namespace
}  // namespace marrowfen::hub
