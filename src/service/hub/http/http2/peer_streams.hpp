#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marrowfen::hub {

// How a DATA or HEADERS frame on one of the peer's streams is answered once nghttp2 holds no open
// stream for it (RFC 9113, sections 5.1, 5.1.1 and 6.1).
enum class LateFrame {
    pass,                       // nghttp2's own handling stands (it ignores the frame)
    stream_closed,              // stream error STREAM_CLOSED
    connection_stream_closed,   // connection error STREAM_CLOSED
    connection_protocol_error,  // connection error PROTOCOL_ERROR
};

// What became of the streams the peer opened, for the frames that still come on them. nghttp2 keeps
// no closed streams here (connection.cpp says why), and even one that keeps them takes a stream id
// below the highest one used but never opened for a closed stream, whose frames it ignores. Only
// the most recent streams are remembered, so that a connection does not grow with the streams it
// ever carried; a frame on an older one is judged without its history.
class PeerStreams {
public:
    static constexpr std::size_t REMEMBERED = 1024;

    // The highest stream id the peer has used for a request.
    std::int32_t highest() const { return highest_; }

    // A request HEADERS frame on an id above `highest()` opens that stream, and implicitly closes
    // every idle one below it (section 5.1.1).
    void opened(std::int32_t stream_id);
    void ended_by_peer(std::int32_t stream_id) { mark(stream_id, ENDED_BY_PEER); }
    void reset_by_peer(std::int32_t stream_id) { mark(stream_id, RESET_BY_PEER); }
    void reset_here(std::int32_t stream_id) { mark(stream_id, RESET_HERE); }

    // A DATA or HEADERS frame (`is_headers`) on a stream of the peer's, at most `highest()`, that
    // nghttp2 holds no open or half-closed stream for.
    LateFrame judge(bool is_headers, std::int32_t stream_id) const;

private:
    static constexpr std::uint8_t ENDED_BY_PEER = 1;
    static constexpr std::uint8_t RESET_BY_PEER = 2;
    static constexpr std::uint8_t RESET_HERE = 4;

    struct Entry {
        std::int32_t stream_id;
        std::uint8_t fate;
    };

    static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

    void mark(std::int32_t stream_id, std::uint8_t fate);
    std::size_t place_of(std::int32_t stream_id) const;  // in `ring_`, or NOT_FOUND

    // The streams opened, oldest at `oldest_`; ids rise from there round the ring.
    std::vector<Entry> ring_;
    std::size_t oldest_ = 0;
    std::int32_t highest_ = 0;
    std::int32_t forgotten_up_to_ = 0;  // streams at or below this id are no longer remembered
};

}  // namespace marrowfen::hub
