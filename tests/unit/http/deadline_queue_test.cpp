/*
 * Runs real loopback reads on an io_context and checks which of them a deadline ends. Deadlines
 * are armed first, the context then runs for a bounded time, and the recorded read results are
 * compared with what each deadline says of itself. A last test covers a context for which no queue
 * exists.
 */
#include "service/hub/http/deadline_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "service/hub/http/deadline.hpp"

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Three connections whose server ends wait for input that never comes, each with a deadline.
struct WaitingSockets {
    // The hint of 1 matters: for a socket of a default-built context, DeadlineQueue::serving
    // returns null. Declared first because the acceptor and the sockets are built from it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::array<tcp::socket, 3> clients{tcp::socket(io), tcp::socket(io), tcp::socket(io)};
    std::array<tcp::socket, 3> servers{tcp::socket(io), tcp::socket(io), tcp::socket(io)};
    // Empty while that read is still pending; a value means it ended, with success or with an
    // error.
    std::array<std::optional<boost::system::error_code>, 3> read_ended;
    std::array<char, 3> bytes{};

    WaitingSockets() {
        for (std::size_t i = 0; i < 3; ++i) {
            // Connecting before accepting works on one thread because the listening socket's
            // backlog completes the connection. Going pair by pair keeps clients[i] matched with
            // servers[i].
            clients[i].connect(acceptor.local_endpoint());
            servers[i] = acceptor.accept();
        }
    }
    void wait_for_input() {
        for (std::size_t i = 0; i < 3; ++i) {
            servers[i].async_read_some(
                asio::buffer(&bytes[i], 1),
                [this, i](const boost::system::error_code& ec, std::size_t) { read_ended[i] = ec; });
        }
    }
};

TEST(DeadlineQueue, DeadlinesEndTheirWaitsInTheOrderTheyFallDueAndClearedOnesNever) {
    WaitingSockets sockets;
    ASSERT_NE(DeadlineQueue::serving(sockets.servers[0]), nullptr);
    SocketDeadline later(sockets.servers[0]);
    SocketDeadline sooner(sockets.servers[1]);
    SocketDeadline cleared(sockets.servers[2]);
    // The first deadline sets the queue's timer far ahead; the next one falls due before it.
    later.arm(30s);
    sooner.arm(100ms);
    cleared.arm(50ms);
    cleared.disarm();
    sockets.wait_for_input();
    // 600 ms is well past the 100 ms and 50 ms deadlines and far short of 30 s.
    sockets.io.run_for(600ms);

    ASSERT_TRUE(sockets.read_ended[1]);
    EXPECT_EQ(*sockets.read_ended[1], asio::error::operation_aborted);
    EXPECT_TRUE(sooner.expired());
    EXPECT_FALSE(sockets.read_ended[0]);
    EXPECT_FALSE(later.expired());
    EXPECT_FALSE(sockets.read_ended[2]);
    EXPECT_FALSE(cleared.expired());

    // Armed again, a cleared deadline counts from its new time.
    cleared.arm(50ms);
    // Clears a stopped state the earlier run may have left, in which run_for would return at once.
    // The third read is still pending, so it is not started again.
    sockets.io.restart();
    sockets.io.run_for(600ms);
    ASSERT_TRUE(sockets.read_ended[2]);
    EXPECT_TRUE(cleared.expired());
    EXPECT_FALSE(sockets.read_ended[0]);
}

TEST(DeadlineQueue, OnlyARuntimeOfOneThreadHasOne) {
    asio::io_context any_threads;
    tcp::socket socket(any_threads);
    EXPECT_EQ(DeadlineQueue::serving(socket), nullptr);
}

}  // namespace
}  // namespace marrowfen::hub
