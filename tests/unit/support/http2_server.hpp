#pragma once

// The server side of the HTTP/2 tests: the session under test behind a loopback acceptor, routes of
// a test's own, and a gate that holds their calls until the test opens it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/api/router.hpp"
#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/http2/connection.hpp"
#include "service/hub/http/http2/limits.hpp"
#include "service/hub/start_body/start_body.hpp"
#include "support/hang_guard.hpp"

namespace marrowfen::hub::test_client {

using test_support::HANG_GUARD;

// Routes of a test's own, and what it watches of the connection's read pauses.
struct TestRoutes {
    std::function<RouteStep(const RequestHead&)> route_head;
    std::function<Response(const RequestHead&, std::string_view)> route_body;
    std::function<void(Http2ReadPause)> on_read_paused = {};
    std::chrono::steady_clock::duration send_timeout = SEND_TIMEOUT;
    std::chrono::steady_clock::duration receive_timeout = RECEIVE_TIMEOUT;
    ProcessBudgets* budgets = nullptr;  // the process's own without one
};

inline boost::asio::awaitable<void> serve_test_routes(boost::asio::ip::tcp::socket socket,
                                                      std::string received,
                                                      boost::asio::any_io_executor blocking,
                                                      const TestRoutes& routes,
                                                      ConnectionTracker::Entry* tracked = nullptr) {
    auto shared =
        std::make_shared<const Routes>(Routes{routes.route_head, routes.route_body, std::move(blocking)});
    co_await serve_http2_with(
        std::move(socket), std::move(received), std::move(shared),
        Http2Options{.on_read_paused = routes.on_read_paused,
                     .timeouts = {.receive = routes.receive_timeout, .send = routes.send_timeout},
                     .budgets = routes.budgets,
                     .tracked = tracked});
}

// What the start route answers with, for routes that want a body as it does.
inline ReadBody read_start_body() {
    return ReadBody{.limit = START_BODY_LIMIT,
                    .too_large = start_body_too_large(),
                    .read_failed = start_body_read_failed};
}

// A door that route calls wait at until the test opens it.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool wait_entered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, HANG_GUARD, [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Accepts on an ephemeral loopback port and serves every connection as the listener does: the
// socket on a strand of the workers, the first bytes read already handed over.
class Http2Server {
public:
    explicit Http2Server(std::optional<TestRoutes> routes = std::nullopt, std::size_t threads = 4)
        : routes_(std::move(routes)), workers_(threads), acceptor_(boost::asio::make_strand(workers_)) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        boost::asio::co_spawn(acceptor_.get_executor(), accept_loop(), boost::asio::detached);
    }
    Http2Server(const Http2Server&) = delete;
    Http2Server& operator=(const Http2Server&) = delete;
    ~Http2Server() {
        workers_.stop();
        workers_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Connections served to their end so far.
    int ended() {
        const std::lock_guard lock(mutex_);
        return ended_;
    }

    // Connections open, and those of them idle now, as the listener's tracker sees them.
    std::size_t open_count() const { return tracker_->count(); }
    std::size_t idle_count() const { return tracker_->idle_count(); }

    // True once `count` connections have been served to their end.
    bool wait_ended(int count) {
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_for(lock, HANG_GUARD, [&] { return ended_ >= count; });
    }

private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket = co_await acceptor_.async_accept(
                boost::asio::make_strand(workers_), boost::asio::use_awaitable);
            socket.set_option(boost::asio::ip::tcp::no_delay(true));
            auto executor = socket.get_executor();
            boost::asio::co_spawn(executor, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        std::string received(4096, '\0');
        received.resize(
            co_await socket.async_read_some(boost::asio::buffer(received), boost::asio::use_awaitable));
        auto entry = tracker_->open(socket.get_executor());
        if (routes_) {
            co_await serve_test_routes(std::move(socket), std::move(received), workers_.get_executor(),
                                       *routes_, entry.get());
        } else {
            co_await serve_http2(std::move(socket), std::move(received),
                                 std::make_shared<const Routes>(route_table(workers_.get_executor())), {},
                                 entry.get());
        }
        entry.reset();
        std::lock_guard lock(mutex_);
        ++ended_;
        ended_changed_.notify_all();
    }

    std::optional<TestRoutes> routes_;
    std::shared_ptr<ConnectionTracker> tracker_ = ConnectionTracker::create();
    boost::asio::thread_pool workers_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    int ended_ = 0;
};

}  // namespace marrowfen::hub::test_client
