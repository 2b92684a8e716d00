// Work that waits for other processes runs away from the threads that serve connections: while it
// waits, every other client is still answered, and its own answer comes when it ends.
#include "service/hub/http/blocking_work.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/hub/http/serve_connection.hpp"
#include "support/raw_http_client.hpp"

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_client::Client;

// A one-way latch that stands in for slow work. Nothing sets open_ back to false, so once open()
// has run, later calls to pass() return at once and a second open() changes nothing.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so an open() that came first is not missed,
        // and a spurious wakeup goes back to waiting.
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// One thread serves every connection, as a busy service's workers would all be taken.
class OneWorkerServer {
public:
    explicit OneWorkerServer(Gate& gate) : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        routes_ = std::make_shared<const Routes>(Routes{
            .route_head = [&gate](const RequestHead& head) -> RouteStep {
                if (head.target == "/wait") {
                    // The wait sits in the returned closure. Calling gate.pass() in the route
                    // itself would hold the one thread that runs io_, and /ping would get no
                    // answer.
                    return BlockingWork{[&gate] {
                        gate.pass();
                        return Response{200, "text/plain", "waited"};
                    }};
                }
                return Response{200, "text/plain", "pong"};
            },
            .route_body = [](const RequestHead&, std::string_view) -> BodyStep { return Response{}; },
            .blocking = blocking_.get_executor(),
        });
        // Spawned before the thread starts, so that run() finds work and does not return at once.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    OneWorkerServer(const OneWorkerServer&) = delete;
    OneWorkerServer& operator=(const OneWorkerServer&) = delete;
    ~OneWorkerServer() {
        // accept_loop never finishes, so run() returns only because of stop(). The pool is joined
        // without being stopped: a closure still held at the gate would block here for ever.
        io_.stop();
        thread_.join();
        blocking_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
            // Read before the socket is moved, since the order in which call arguments are
            // evaluated is not fixed.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve_connection(std::move(socket), routes_), asio::detached);
        }
    }

    asio::thread_pool blocking_{1};
    asio::io_context io_;
    tcp::acceptor acceptor_;
    SharedRoutes routes_;
    std::thread thread_;
};

TEST(BlockingWork, OthersAreAnsweredWhileItWaits) {
    Gate gate;
    OneWorkerServer server(gate);
    // Whatever fails, the work ends before the server is taken down.
    struct OpenOnExit {
        Gate& gate;
        // Declared after the server and so destroyed before it. An ASSERT that returns early still
        // opens the gate before the server's destructor joins the pool.
        ~OpenOnExit() { gate.open(); }
    } open_on_exit{gate};
    Client waiting(server.port());
    waiting.send("POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");

    Client other(server.port());
    for (int i = 0; i < 3; ++i) {
        other.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto pong = other.read_response();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->body, "pong");
    }

    gate.open();
    const auto waited = waiting.read_response();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->body, "waited");
}

}  // namespace
}  // namespace marrowfen::hub
