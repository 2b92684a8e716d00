#pragma once

// The control API as the service runs it, but on a free port: the platform's own listening socket and
// accept loop on a thread of its own (as on the service thread), connections on two workers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <variant>

#include "service/hub/api/router.hpp"
#include "service/hub/listener/accept_loop.hpp"
#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub::test_client {

class ListeningService {
public:
    ListeningService() {
        std::variant<NativeSocket, SocketError> created = create_listener_socket(0);
        if (const auto* error = std::get_if<SocketError>(&created)) {
            ADD_FAILURE() << "no listener: os error " << error->code;
            return;
        }
        const NativeSocket listener = std::get<NativeSocket>(created);
        port_ = std::get<std::uint16_t>(local_port(listener));
        boost::asio::co_spawn(
            accept_context_,
            serve_listener(listener, workers_.get_executor(), std::make_shared<const Routes>(route_table())),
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
    }

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    boost::asio::io_context accept_context_;
    boost::asio::thread_pool workers_{2};
    std::thread accept_thread_;
};

}  // namespace marrowfen::hub::test_client
