#pragma once

// The control API as the service runs it, but on a free port: the platform's own listening socket and
// accept loop on a thread of its own (as on the service thread), which serves connections beside one
// more worker.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "support/hang_guard.hpp"

#include "service/hub/api/router.hpp"
#include "service/hub/listener/accept_loop.hpp"
#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub::test_client {

class ListeningService {
public:
    // `capacity`: the connections held before idle ones are shed (the descriptor limit's, unless given).
    explicit ListeningService(std::size_t capacity = connection_capacity(2)) {
        Result<NativeSocket, SocketError> created = create_listener_socket(0);
        if (!created) {
            ADD_FAILURE() << "no listener: os error " << created.error().code;
            return;
        }
        const NativeSocket listener = *created;
        port_ = *local_port(listener);
        boost::asio::co_spawn(accept_context_,
                              serve_listener(
                                  listener, {workers_.get_executor()},
                                  std::make_shared<const Routes>(route_table(control_thread_.get_executor())),
                                  capacity, [this] { listening_.set_value(); }, tracker_),
                              boost::asio::detached);
        accept_thread_ = std::thread([this] { accept_context_.run(); });
        // Serving has begun once every worker took its share of the listener: nothing that the
        // runtimes hold from then on reaches from one to another as they go.
        if (listening_.get_future().wait_for(test_support::HANG_GUARD) != std::future_status::ready)
            ADD_FAILURE() << "the listener was never set up";
    }
    ListeningService(const ListeningService&) = delete;
    ListeningService& operator=(const ListeningService&) = delete;
    ~ListeningService() {
        accept_context_.stop();
        if (accept_thread_.joinable()) accept_thread_.join();
        workers_.stop();
        workers_.join();
        control_thread_.stop();
        control_thread_.join();
        // What is left pending goes with the runtimes, the accept context's first: see below.
    }

    std::uint16_t port() const { return port_; }

    // Waits until `count` connections are listed as idle, which a connection is once it waits for
    // a request (its answer is written before that); false when they never are.
    bool wait_idle(std::size_t count) const {
        const auto give_up = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
        while (tracker_->idle_count() != count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    std::uint16_t port_ = 0;
    const std::shared_ptr<ConnectionTracker> tracker_ = ConnectionTracker::create();
    std::promise<void> listening_;
    // Destroyed in the reverse order: the accept context leaves an accept pending, the control
    // thread work that holds connections of the workers, and the workers only their own.
    boost::asio::thread_pool workers_{1};  // one thread: its handlers run one at a time
    boost::asio::thread_pool control_thread_{1};
    boost::asio::io_context accept_context_;
    std::thread accept_thread_;
};

}  // namespace marrowfen::hub::test_client
