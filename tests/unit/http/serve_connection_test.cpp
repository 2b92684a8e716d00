// Deadlines of a connection: a peer that keeps the service waiting for a request, or that does not
// take its answer, loses the connection; an idle keep-alive connection between requests does not.
#include "service/hub/http/serve_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/hang_guard.hpp"
#include "support/raw_http_client.hpp"

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test_client::Client;

constexpr ConnectionTimeouts SHORT{.receive = 300ms, .send = 300ms};
constexpr std::size_t BIG_ANSWER = 64 * 1024 * 1024;  // far more than the sockets buffer

class DeadlineServer {
public:
    DeadlineServer() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        routes_ = std::make_shared<const Routes>(Routes{
            .route_head = [](const RequestHead& head) -> RouteStep {
                if (head.target == "/big") return Response{200, "text/plain", std::string(BIG_ANSWER, 'b')};
                // Work that outlasts the receive timeout, as a child slow to die makes a stop.
                if (head.target == "/slow") {
                    return BlockingWork{[] {
                        std::this_thread::sleep_for(2 * SHORT.receive);
                        return Response{200, "text/plain", "done"};
                    }};
                }
                if (head.method == "POST") {
                    return ReadBody{.limit = 1024,
                                    .too_large = Response{413, "text/plain", "too large"},
                                    .read_failed = [](std::string_view) {
                                        return Response{400, "text/plain", "cut"};
                                    }};
                }
                return Response{200, "text/plain", "ok"};
            },
            .route_body = [](const RequestHead&, std::string_view) -> BodyStep { return Response{}; },
            .blocking = blocking_.get_executor(),
        });
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    DeadlineServer(const DeadlineServer&) = delete;
    DeadlineServer& operator=(const DeadlineServer&) = delete;
    ~DeadlineServer() {
        io_.stop();
        thread_.join();
        blocking_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // True once `count` connections have been served to their end.
    bool wait_ended(int count) {
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_for(lock, test_support::HANG_GUARD, [&] { return ended_ >= count; });
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        co_await serve_connection(std::move(socket), routes_, SHORT);
        std::lock_guard lock(mutex_);
        ++ended_;
        ended_changed_.notify_all();
    }

    asio::thread_pool blocking_{1};
    asio::io_context io_;
    tcp::acceptor acceptor_;
    SharedRoutes routes_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    int ended_ = 0;
    std::thread thread_;
};

TEST(ConnectionDeadlines, RequestsThatDoNotArriveWholeEndTheConnection) {
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"nothing at all", ""},
        {"part of the HTTP/2 preface", "PRI * HTTP/2.0\r\n"},
        {"part of a request head", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1"},
    };
    DeadlineServer server;
    for (const auto& c : cases) {
        Client client(server.port());
        if (!c.sent.empty()) client.send(c.sent);
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    // A body that stops short is not waited for past the deadline, and gets no answer; one the
    // client ends early is a broken request, answered as such.
    Client stalled(server.port());
    stalled.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_TRUE(stalled.closed_by_server());
    Client cut(server.port());
    cut.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab");
    cut.finish_sending();
    const auto answer = cut.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "cut");
    EXPECT_TRUE(cut.closed_by_server());
}

TEST(ConnectionDeadlines, AnIdleKeepAliveConnectionStaysAndItsNextRequestHasADeadline) {
    DeadlineServer server;
    Client client(server.port());
    client.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(client.read_response());
    // Two connections, one after the other, each whose request stops short: each ends when its
    // receive deadline passes, so once both have, the idle one has waited past two of them.
    for (int ended = 1; ended <= 2; ++ended) {
        Client witness(server.port());
        witness.send("GET /ping HTTP/1.1\r\nHo");
        ASSERT_TRUE(witness.closed_by_server());
        ASSERT_TRUE(server.wait_ended(ended));
    }
    client.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto second = client.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "ok");

    client.send("GET /ping HTTP/1.1\r\nHo");
    EXPECT_TRUE(client.closed_by_server());
}

TEST(ConnectionDeadlines, APeerThatDoesNotTakeItsAnswerLosesTheConnection) {
#ifdef _WIN32
    // Wine's loopback sockets may take the whole answer at once, so no write waits for the peer.
    GTEST_SKIP() << "the send timeout is seen only where a write waits for the peer";
#endif
    DeadlineServer server;
    Client client(server.port());
    client.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(server.wait_ended(1));
    EXPECT_LT(client.read_exactly(BIG_ANSWER).size(), BIG_ANSWER);
}

// A deadline that passed while nothing was read stays passed: the body that a route's work did not
// wait for is not awaited afterwards with no deadline at all, and the request gets no answer.
TEST(ConnectionDeadlines, ADeadlineThatPassedDuringBlockingWorkStaysPassed) {
    DeadlineServer server;
    Client client(server.port());
    client.send("POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(client.closed_by_server());
}

// The first request's deadline runs from the connection's start, through the look for the HTTP/2
// preface: a client that sends a prefix of it and then the rest of a request slowly has no more time.
TEST(ConnectionDeadlines, TheFirstDeadlineCarriesOverFromThePrefaceCheck) {
    DeadlineServer server;
    Client client(server.port());
    const auto started = std::chrono::steady_clock::now();
    client.send("PRI");
    // The bytes are sent at chosen moments of the scenario: past half the timeout, and after it.
    std::this_thread::sleep_until(started + SHORT.receive / 2 + SHORT.receive / 10);
    client.send("X");
    std::this_thread::sleep_until(started + SHORT.receive + SHORT.receive / 5);
    try {
        client.send(" /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    } catch (const boost::system::system_error&) {
        // Closed already, as it should be.
    }
    EXPECT_FALSE(client.read_response().has_value());
}

}  // namespace
}  // namespace marrowfen::hub
