#include "service/hub/http/http2/peer_streams.hpp"

namespace marrowfen::hub {

void PeerStreams::opened(std::int32_t stream_id) {
    if (stream_id <= highest_) return;
    highest_ = stream_id;
    if (ring_.size() < REMEMBERED) {
        ring_.push_back({stream_id, 0});
        return;
    }
    forgotten_up_to_ = ring_[oldest_].stream_id;
    ring_[oldest_] = {stream_id, 0};
    oldest_ = (oldest_ + 1) % ring_.size();
}

void PeerStreams::mark(std::int32_t stream_id, std::uint8_t fate) {
    const std::size_t place = place_of(stream_id);
    if (place != NOT_FOUND) ring_[place].fate |= fate;
}

std::size_t PeerStreams::place_of(std::int32_t stream_id) const {
    // A binary search over the ring in the order the streams were opened.
    std::size_t low = 0;
    std::size_t high = ring_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const std::size_t place = (oldest_ + middle) % ring_.size();
        if (ring_[place].stream_id == stream_id) return place;
        if (ring_[place].stream_id < stream_id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return NOT_FOUND;
}

LateFrame PeerStreams::judge(bool is_headers, std::int32_t stream_id) const {
    const std::size_t place = place_of(stream_id);
    if (place == NOT_FOUND) {
        // Never opened, so closed by a higher stream: a request on it breaks the order of section
        // 5.1.1. What an older stream saw is not known, but it is closed either way.
        if (!is_headers) return LateFrame::stream_closed;
        return stream_id > forgotten_up_to_ ? LateFrame::connection_protocol_error
                                            : LateFrame::connection_stream_closed;
    }
    // Section 5.1, "closed": nothing but PRIORITY, WINDOW_UPDATE and RST_STREAM may follow the
    // peer's END_STREAM; frames after a RST_STREAM this side sent may have been under way and are
    // ignored; after the peer's own RST_STREAM they are a stream error.
    const std::uint8_t fate = ring_[place].fate;
    if ((fate & ENDED_BY_PEER) != 0) return LateFrame::connection_stream_closed;
    if ((fate & RESET_HERE) != 0) return LateFrame::pass;
    if ((fate & RESET_BY_PEER) != 0) return LateFrame::stream_closed;
    return LateFrame::pass;
}

}  // namespace marrowfen::hub
