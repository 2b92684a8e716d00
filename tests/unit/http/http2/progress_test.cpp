// A connection that makes no progress goes: whatever trickle of frames its peer sends, a connection
// whose requests are not whole and whose responses are not taken within the timeouts is closed,
// or it counts as idle, so that a want of descriptors sheds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_wire.hpp"
#include "support/hang_guard.hpp"
#include "support/http2_server.hpp"

namespace marrowfen::hub {
namespace {

using h2_wire::frame;
using h2_wire::u32;
using Clock = std::chrono::steady_clock;
using test_support::HANG_GUARD;

constexpr auto TIMEOUT = std::chrono::milliseconds(300);
constexpr auto TRICKLE = std::chrono::milliseconds(50);  // how often the peer sends its next frame
constexpr auto BOUND = std::chrono::seconds(3);          // ten timeouts: the connection is long gone

const std::string PING_BLOCK = h2_wire::encode(h2_wire::request_fields("GET", "/ping"));
const std::string BIG_BLOCK = h2_wire::encode(h2_wire::request_fields("GET", "/big"));
const std::string START_BLOCK =
    h2_wire::encode(h2_wire::request_fields("POST", "/start", {{"content-type", "application/json"}}));

std::string whole_ping(std::uint32_t stream) {
    return frame(h2_wire::HEADERS, h2_wire::END_HEADERS | h2_wire::END_STREAM, stream, PING_BLOCK);
}
std::string unfinished_start(std::uint32_t stream) {
    return frame(h2_wire::HEADERS, h2_wire::END_HEADERS, stream, START_BLOCK);
}
std::string ping_frame(int i) { return frame(h2_wire::PING, 0, 0, "trickle" + std::to_string(i % 10)); }

enum class Fate {
    goaway,  // a request not whole in time: GOAWAY, then the connection closes
    closed,  // a response not taken in time: the connection closes
    idle,    // it may stay, as an idle connection
};

struct Trickle {
    const char* name;
    std::string opening;                   // after the preface and SETTINGS
    std::function<std::string(int)> next;  // the i-th frame of the trickle
    Fate fate;
};

const std::vector<Trickle>& trickles() {
    static const std::vector<Trickle> table{
        {"SETTINGS, no request ever", "", [](int) { return h2_wire::settings(); }, Fate::goaway},
        {"PING, no request ever", "", ping_frame, Fate::goaway},
        {"PRIORITY on idle streams", "",
         [](int i) { return frame(h2_wire::PRIORITY, 0, 2 * i + 101, u32(0) + "\x0f"); }, Fate::goaway},
        {"WINDOW_UPDATE of the connection", "",
         [](int) { return frame(h2_wire::WINDOW_UPDATE, 0, 0, u32(1)); }, Fate::goaway},
        {"empty DATA on an unfinished start", whole_ping(1) + unfinished_start(3),
         [](int) { return frame(h2_wire::DATA, 0, 3, ""); }, Fate::goaway},
        {"CONTINUATION that never ends", frame(h2_wire::HEADERS, 0, 1, PING_BLOCK.substr(0, 1)),
         [](int) { return frame(h2_wire::CONTINUATION, 0, 1, ""); }, Fate::goaway},
        {"each unfinished stream reset before its deadline and the next one opened", whole_ping(1),
         [](int i) {
             const auto stream = static_cast<std::uint32_t>(2 * i + 3);
             return (i > 0 ? h2_wire::rst_stream(stream - 2, h2_wire::CANCEL) : std::string()) +
                    unfinished_start(stream);
         },
         Fate::goaway},
        {"a stream opened just before the last one's deadline", whole_ping(1),
         [](int i) {
             return i % 5 == 0 ? unfinished_start(static_cast<std::uint32_t>(2 * i + 3)) : std::string();
         },
         Fate::goaway},
        {"a window opened a byte at a time",
         h2_wire::settings({{h2_wire::SETTINGS_INITIAL_WINDOW_SIZE, 0}}) +
             frame(h2_wire::HEADERS, h2_wire::END_HEADERS | h2_wire::END_STREAM, 1, BIG_BLOCK),
         [](int) { return frame(h2_wire::WINDOW_UPDATE, 0, 1, u32(1)); }, Fate::closed},
        {"PING after a request", whole_ping(1), ping_frame, Fate::idle},
        {"SETTINGS after a request", whole_ping(1), [](int) { return h2_wire::settings(); }, Fate::idle},
    };
    return table;
}

TEST(Http2Progress, ATrickleOfFramesKeepsNoConnectionBusy) {
    test_client::TestRoutes routes;
    routes.route_head = [](const RequestHead& head) -> RouteStep {
        if (head.method == "POST") return test_client::read_start_body();
        if (head.target == "/big") return Response{200, "text/plain", std::string(4096, 'b')};
        return Response{200, "text/plain", "ok"};
    };
    routes.route_body = [](const RequestHead&, std::string_view) {
        return Response{200, "text/plain", "read"};
    };
    routes.receive_timeout = TIMEOUT;
    routes.send_timeout = TIMEOUT;
    test_client::Http2Server server(routes, 2);
    int ended = 0;
    for (const Trickle& row : trickles()) {
        SCOPED_TRACE(row.name);
        h2_wire::Connection peer;
        ASSERT_TRUE(peer.connect(server.port(), HANG_GUARD));
        ASSERT_TRUE(peer.send(h2_wire::opening() + row.opening));
        bool goaway = false;
        const auto until = Clock::now() + BOUND;
        for (int i = 0; !peer.ended() && Clock::now() < until; ++i) {
            peer.send(row.next(i), HANG_GUARD);
            const auto drained = Clock::now() + TRICKLE;
            while (const auto got = peer.next_frame(drained)) goaway = goaway || got->type == h2_wire::GOAWAY;
        }
        if (row.fate != Fate::idle) {
            EXPECT_TRUE(peer.ended()) << "still open after " << BOUND.count() << " s";
            EXPECT_EQ(goaway, row.fate == Fate::goaway);
            ASSERT_TRUE(server.wait_ended(++ended));
        } else {
            EXPECT_FALSE(peer.ended());
            // Between its frames the connection waits for its peer with nothing to do.
            const auto seen_by = Clock::now() + HANG_GUARD;
            while (server.idle_count() != 1 && Clock::now() < seen_by) std::this_thread::yield();
            EXPECT_EQ(server.idle_count(), 1u);
            peer.close();
            ASSERT_TRUE(server.wait_ended(++ended));
        }
    }
}

// When the peer's GOAWAY ends the connection, this side says GOAWAY(NO_ERROR) too before it closes
// (RFC 9113, section 6.8), naming the last stream it took: the peer's request sent with it.
TEST(Http2Progress, ThePeersGoawayIsAnsweredWithOursBeforeTheClose) {
    test_client::Http2Server server;
    h2_wire::Connection peer;
    ASSERT_TRUE(peer.connect(server.port(), HANG_GUARD));
    ASSERT_TRUE(peer.send(h2_wire::opening() + whole_ping(1) + h2_wire::goaway(0, 0)));
    std::string seen;
    const auto until = Clock::now() + HANG_GUARD;
    while (const auto got = peer.next_frame(until)) {
        if (got->type == h2_wire::HEADERS && got->stream == 1) seen += "response; ";
        if (got->type == h2_wire::GOAWAY) {
            seen += "goaway " + std::to_string(h2_wire::u32_at(got->payload)) + " " +
                    std::to_string(h2_wire::u32_at(got->payload, 4)) + "; ";
        }
    }
    EXPECT_EQ(seen, "response; goaway 1 0; ");
    EXPECT_TRUE(peer.ended());
}

}  // namespace
}  // namespace marrowfen::hub
