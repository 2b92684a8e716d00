/*
 * Splits received bytes so that a piece never runs past the end of a frame, letting the read loop
 * judge each frame before nghttp2 gets its complete header; counters carry a frame cut short over
 * to the next call.
 */
#include "service/hub/http/http2/frame_cutter.hpp"

#include <algorithm>

namespace marrowfen::hub {

std::size_t FrameCutter::piece(const std::uint8_t* data, std::size_t size) {
    // Set again only by the piece that completes a header, so a later piece of the same payload is
    // not judged twice.
    begun_.reset();
    std::size_t taken = 0;
    while (taken < size) {
        if (preface_left_ > 0) {
            const std::size_t count = std::min(preface_left_, size - taken);
            preface_left_ -= count;
            taken += count;
            if (preface_left_ == 0) return taken;
        } else if (header_have_ < FRAME_HEADER_SIZE) {
            header_[header_have_++] = data[taken++];
            if (header_have_ == FRAME_HEADER_SIZE) {
                // Big-endian 24 bits: 00 01 02 gives 258.
                payload_left_ = std::size_t{header_[0]} << 16 | std::size_t{header_[1]} << 8 | header_[2];
                // The mask drops the reserved top bit, so the id is never negative.
                const std::uint32_t stream =
                    (std::uint32_t{header_[5]} << 24 | std::uint32_t{header_[6]} << 16 |
                     std::uint32_t{header_[7]} << 8 | header_[8]) &
                    0x7FFFFFFF;
                begun_ =
                    FrameHeader{payload_left_, header_[3], header_[4], static_cast<std::int32_t>(stream)};
                if (payload_left_ == 0) {
                    header_have_ = 0;
                    return taken;
                }
            }
        } else {
            const std::size_t count = std::min(payload_left_, size - taken);
            payload_left_ -= count;
            taken += count;
            if (payload_left_ == 0) {
                header_have_ = 0;
                return taken;
            }
        }
    }
    // Input ended mid-frame: a header announcing 10 bytes plus 4 of them returns 13 and leaves 6
    // owed.
    return taken;
}

}  // namespace marrowfen::hub
