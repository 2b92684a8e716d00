// A read that found the socket drained lets the next one wait for readiness without trying first.
// Whatever comes meanwhile must still be read: bytes sent while no read is under way, even when the
// reactor has handled their readiness event in the meantime, and bytes that come during a wait.
#include "service/hub/http/socket_read.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/hang_guard.hpp"

namespace marrowfen::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class SocketReadTest : public ::testing::Test {
protected:
    SocketReadTest() {
        tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
        mark_drained_at_accept(server_);
    }

    void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }

    // One read_some, run on the test's runtime until it completes (or the hang guard ends it).
    std::string read_one() {
        std::optional<std::string> got;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                char chunk[64];
                auto [ec, count] = co_await SocketReader(server_).read_some(server_, asio::buffer(chunk));
                got = ec ? "error: " + ec.message() : std::string(chunk, count);
            },
            asio::detached);
        io_.restart();
        io_.run_for(test_support::HANG_GUARD);
        return got.value_or("no completion");
    }

    // Lets the reactor wait for and handle readiness events while no read is under way.
    void run_reactor_for(std::chrono::milliseconds time) {
        asio::steady_timer timer(io_, time);
        timer.async_wait([](const boost::system::error_code&) {});
        io_.restart();
        io_.run();
    }

    asio::io_context io_{1};
    tcp::socket server_{io_};
    tcp::socket client_{io_};
};

TEST_F(SocketReadTest, ReadsWhatCameBeforeTheFirstRead) {
    send("first");
    run_reactor_for(50ms);
    EXPECT_EQ(read_one(), "first");
}

TEST_F(SocketReadTest, ReadsWhatComesWhileItWaits) {
    std::thread late_sender([this] {
        std::this_thread::sleep_for(100ms);
        send("late");
    });
    EXPECT_EQ(read_one(), "late");
    late_sender.join();
}

// The hazard of skipping the first try: the event for these bytes is handled while no read is
// queued, so the next read has no event left to wait for.
TEST_F(SocketReadTest, ReadsWhatCameAfterADrainingReadWhileNoReadWasUnderWay) {
    send("one");
    EXPECT_EQ(read_one(), "one");
    for (const char* next : {"two", "three", "four"}) {
        send(next);
        run_reactor_for(50ms);
        EXPECT_EQ(read_one(), next);
    }
}

TEST_F(SocketReadTest, ReadsWhatCameRightAfterADrainingRead) {
    send("one");
    EXPECT_EQ(read_one(), "one");
    send("two");
    EXPECT_EQ(read_one(), "two");
}

TEST_F(SocketReadTest, EndOfStreamAfterADrainingRead) {
    send("last");
    EXPECT_EQ(read_one(), "last");
    client_.shutdown(tcp::socket::shutdown_send);
    run_reactor_for(50ms);
    EXPECT_EQ(read_one(), "error: " + boost::system::error_code(asio::error::eof).message());
}

// A read that takes less than its buffer does not prove the socket drained: the end of the stream
// may have come with the bytes, in the same readiness event, and no other event follows it.
TEST_F(SocketReadTest, EndOfStreamThatCameWithTheLastBytes) {
    send("last");
    client_.shutdown(tcp::socket::shutdown_send);
    run_reactor_for(50ms);
    EXPECT_EQ(read_one(), "last");
    EXPECT_EQ(read_one(), "error: " + boost::system::error_code(asio::error::eof).message());
}

}  // namespace
}  // namespace marrowfen::hub
