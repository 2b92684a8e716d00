#pragma once

// The control API as the service runs it, but on a free port: the platform's own listening socket and
// accept loop on a thread of its own (as on the service thread), which serves connections beside one
// more worker.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "service/hub/api/router.hpp"
#include "service/hub/listener/accept_loop.hpp"
#include "service/hub/listener/accept_loop_internal.hpp"
#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub::test_client {

// Runtimes whose pending handlers can be destroyed while all of them are still there: the accept
// loop may be waiting for a task it started on a worker when the test ends.
template <typename Context>
class Runtime : public Context {
public:
    using Context::Context;
    void destroy_pending() { this->shutdown(); }
};

class ListeningService {
public:
    // `capacity`: the connections held before idle ones are shed (the descriptor limit's, unless given).
    explicit ListeningService(std::size_t capacity = connection_capacity()) {
        Result<NativeSocket, SocketError> created = create_listener_socket(0);
        if (!created) {
            ADD_FAILURE() << "no listener: os error " << created.error().code;
            return;
        }
        const NativeSocket listener = *created;
        port_ = *local_port(listener);
        boost::asio::co_spawn(
            accept_context_,
            serve_listener_holding(
                listener, {workers_.get_executor()},
                std::make_shared<const Routes>(route_table(control_thread_.get_executor())), capacity),
            boost::asio::detached);
        accept_thread_ = std::thread([this] { accept_context_.run(); });
    }
    ListeningService(const ListeningService&) = delete;
    ListeningService& operator=(const ListeningService&) = delete;
    ~ListeningService() {
        accept_context_.stop();
        if (accept_thread_.joinable()) accept_thread_.join();
        workers_.stop();
        workers_.join();
        control_thread_.join();
        for (int round = 0; round < 2; ++round) {
            accept_context_.destroy_pending();
            control_thread_.destroy_pending();
            workers_.destroy_pending();
        }
    }

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    // Declared before the accept context, so that they outlive the accept it leaves pending.
    Runtime<boost::asio::thread_pool> workers_{1};  // one thread: its handlers run one at a time
    Runtime<boost::asio::thread_pool> control_thread_{1};
    Runtime<boost::asio::io_context> accept_context_;
    std::thread accept_thread_;
};

}  // namespace marrowfen::hub::test_client
