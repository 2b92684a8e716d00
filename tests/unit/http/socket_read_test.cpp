// A read that found the socket drained lets the next one wait for readiness without trying first.
// Whatever comes meanwhile must still be read: bytes sent while no read is under way, even when the
// reactor has handled their readiness event in the meantime, bytes that come during a wait, and the
// end of the stream, also when it came with the last bytes. One reader reads each connection, as
// in the service, so that what it learnt of the socket from one read holds for the next.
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
    SocketReadTest() { connect(); }

    // A new connection, with a new reader, as each accepted connection has.
    void connect() {
        server_.close();
        client_.close();
        tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
        mark_drained_at_accept(server_);
        reader_ = SocketReader(server_);
    }

    void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }

    // One read_some, run on the test's runtime until it completes (or the hang guard ends it).
    std::string read_one() {
        std::optional<std::string> got;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                char chunk[64];
                auto [ec, count] = co_await reader_.read_some(server_, asio::buffer(chunk));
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

    static std::string end_of_stream() {
        return "error: " + boost::system::error_code(asio::error::eof).message();
    }

    asio::io_context io_{1};
    tcp::socket server_{io_};
    tcp::socket client_{io_};
    SocketReader reader_{server_};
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
    EXPECT_EQ(read_one(), end_of_stream());
}

// A read that takes less than its buffer does not prove the socket drained: the end of the stream
// may have come with the bytes, in the same readiness event, and no other event follows it.
TEST_F(SocketReadTest, EndOfStreamThatCameWithTheLastBytes) {
    send("last");
    client_.shutdown(tcp::socket::shutdown_send);
    run_reactor_for(50ms);
    EXPECT_EQ(read_one(), "last");
    EXPECT_EQ(read_one(), end_of_stream());
}

// Later reads take a short read as proof that the socket drained, once the end of the stream is
// watched for; the end must still be read, whether it comes with the last bytes or after them.
TEST_F(SocketReadTest, EndOfStreamOnceShortReadsCount) {
    for (const bool with_the_last_bytes : {true, false}) {
        SCOPED_TRACE(with_the_last_bytes ? "with the last bytes" : "after them");
        connect();
        for (const char* next : {"one", "two", "three"}) {
            send(next);
            EXPECT_EQ(read_one(), next);
        }
        send("last");
        if (with_the_last_bytes) client_.shutdown(tcp::socket::shutdown_send);
        run_reactor_for(50ms);
        EXPECT_EQ(read_one(), "last");
        if (!with_the_last_bytes) {
            client_.shutdown(tcp::socket::shutdown_send);
            run_reactor_for(50ms);
        }
        EXPECT_EQ(read_one(), end_of_stream());
    }
}

}  // namespace
}  // namespace marrowfen::hub
