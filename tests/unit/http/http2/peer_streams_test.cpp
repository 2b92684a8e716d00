// What a connection remembers of its peer's streams, and how it judges a frame that comes on one
// nghttp2 no longer holds, down to the streams too old to be remembered.
#include "service/hub/http/http2/peer_streams.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace marrowfen::hub {
namespace {

TEST(PeerStreams, JudgesLateFramesByWhatBecameOfTheirStream) {
    // Streams 1 to 2 * REMEMBERED + 1 opened in order; the ones a case names are then marked.
    constexpr auto OPENED = static_cast<std::int32_t>(2 * PeerStreams::REMEMBERED + 1);
    constexpr std::int32_t OLDEST_KEPT = OPENED - 2 * static_cast<std::int32_t>(PeerStreams::REMEMBERED) + 2;
    struct Case {
        const char* name;
        std::function<void(PeerStreams&)> mark;
        bool is_headers;
        std::int32_t stream;
        LateFrame expected;
    };
    const std::vector<Case> cases{
        {"ended by the peer: DATA", [](PeerStreams& s) { s.ended_by_peer(OPENED); }, false, OPENED,
         LateFrame::connection_stream_closed},
        {"ended by the peer: HEADERS", [](PeerStreams& s) { s.ended_by_peer(OPENED); }, true, OPENED,
         LateFrame::connection_stream_closed},
        {"reset by the peer: DATA", [](PeerStreams& s) { s.reset_by_peer(OPENED); }, false, OPENED,
         LateFrame::stream_closed},
        {"reset by the peer after its END_STREAM",
         [](PeerStreams& s) {
             s.ended_by_peer(OPENED);
             s.reset_by_peer(OPENED);
         },
         false, OPENED, LateFrame::connection_stream_closed},
        {"reset here: frames under way are ignored", [](PeerStreams& s) { s.reset_here(OPENED); }, true,
         OPENED, LateFrame::pass},
        {"the oldest stream still remembered", [](PeerStreams& s) { s.reset_here(OLDEST_KEPT); }, false,
         OLDEST_KEPT, LateFrame::pass},
        {"one too old to be remembered: DATA", [](PeerStreams& s) { s.reset_here(OLDEST_KEPT - 2); }, false,
         OLDEST_KEPT - 2, LateFrame::stream_closed},
        {"one too old to be remembered: HEADERS", [](PeerStreams&) {}, true, 1,
         LateFrame::connection_stream_closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerStreams streams;
        for (std::int32_t id = 1; id <= OPENED; id += 2) streams.opened(id);
        c.mark(streams);
        EXPECT_EQ(streams.highest(), OPENED);
        EXPECT_EQ(streams.judge(c.is_headers, c.stream), c.expected);
    }
}

// Stream ids skipped by the peer were never opened: a request on one breaks the order of RFC 9113
// section 5.1.1, and DATA on one is a stream error (section 6.1).
TEST(PeerStreams, StreamsSkippedByTheOrderAreClosedWithoutEverOpening) {
    PeerStreams streams;
    streams.opened(1);
    streams.opened(7);
    streams.opened(5);  // not above 7: no new stream
    EXPECT_EQ(streams.highest(), 7);
    EXPECT_EQ(streams.judge(true, 5), LateFrame::connection_protocol_error);
    EXPECT_EQ(streams.judge(true, 3), LateFrame::connection_protocol_error);
    EXPECT_EQ(streams.judge(false, 3), LateFrame::stream_closed);
    EXPECT_EQ(streams.judge(false, 1), LateFrame::pass);  // opened; nothing known of its end
}

}  // namespace
}  // namespace marrowfen::hub
