// The frame cutter against streams the test lays out itself: every call must end at the next preface
// or frame end that lies in the bytes it is given, or take them all when none does.
#include "service/hub/http/http2/frame_cutter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace marrowfen::hub {
namespace {

constexpr std::size_t PREFACE = FrameCutter::CLIENT_PREFACE_SIZE;
constexpr std::size_t HEADER = FrameCutter::FRAME_HEADER_SIZE;

std::vector<std::size_t> one_byte_each(std::size_t count) { return std::vector<std::size_t>(count, 1); }

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ends;  // where the preface and each frame end
};

// The preface, then a frame for each payload length. Type, flags and stream id bytes are all 0xFF,
// so a length read from the wrong bytes of the header comes out far too large.
Stream lay_out(const std::vector<std::size_t>& payloads) {
    Stream stream;
    stream.bytes.assign(PREFACE, 'P');
    stream.ends.push_back(PREFACE);
    for (const std::size_t length : payloads) {
        for (const int shift : {16, 8, 0}) stream.bytes.push_back(static_cast<std::uint8_t>(length >> shift));
        stream.bytes.insert(stream.bytes.end(), HEADER - 3, 0xFF);
        stream.bytes.insert(stream.bytes.end(), length, 'x');
        stream.ends.push_back(stream.bytes.size());
    }
    return stream;
}

// Feeds the stream in calls of `reads` bytes and then the rest; each call must take the bytes up to
// the next end or to the end of what it is given, whichever comes first.
void expect_cut_at_every_end(const Stream& stream, std::vector<std::size_t> reads) {
    reads.push_back(stream.bytes.size());
    FrameCutter cutter;
    std::size_t at = 0;
    for (const std::size_t read : reads) {
        const std::size_t read_end = std::min(at + read, stream.bytes.size());
        while (at < read_end) {
            const std::size_t next_end = *std::upper_bound(stream.ends.begin(), stream.ends.end(), at);
            const std::size_t taken = cutter.piece(stream.bytes.data() + at, read_end - at);
            ASSERT_EQ(taken, std::min(next_end, read_end) - at) << "at byte " << at;
            at += taken;
        }
    }
    EXPECT_EQ(at, stream.bytes.size());
}

TEST(FrameCutter, EndsEachPieceAtThePrefaceOrFrameEnd) {
    struct Case {
        const char* name;
        std::vector<std::size_t> payloads;
        std::vector<std::size_t> reads;  // sizes of the calls; what is left comes in one more
    };
    const std::vector<Case> cases{
        {"preface cut off ahead of the first frame", {4}, {}},
        {"preface split across calls", {4}, {10, 20}},
        {"frame header split across calls", {5, 1}, {PREFACE + 4, 9}},
        {"zero-length payloads", {0, 0, 3, 0}, {}},
        {"zero-length frame with its header split", {0, 0}, {PREFACE + 5}},
        {"24-bit length", {0x010203, 1}, {}},  // three different bytes: any mix-up of their order shows
        {"24-bit length in socket-sized reads", {0x010203, 1}, {16384, 16384, 16384, 16384, 16384}},
        // The second read starts 3 bytes into the first header and ends 4 bytes into the last one.
        {"several frames in one read cut at each end",
         {7, 0, 20, 2},
         {PREFACE + 3, (HEADER - 3) + 7 + HEADER + (HEADER + 20) + 4}},
        {"bytes one at a time into a payload, then the rest", {5, 0, 4}, one_byte_each(PREFACE + HEADER + 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_cut_at_every_end(lay_out(c.payloads), c.reads);
    }
}

}  // namespace
}  // namespace marrowfen::hub
