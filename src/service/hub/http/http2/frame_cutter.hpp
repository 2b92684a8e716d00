#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace marrowfen::hub {

// A frame's 9-octet header (RFC 9113, section 4.1), as read off the wire.
struct FrameHeader {
    std::size_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream_id = 0;  // the reserved bit cleared
};

// Cuts the bytes a server receives at frame ends, so that nghttp2 is given at most one frame at a
// time and a pause takes effect before the next frame: one frame starts at most one route task.
class FrameCutter {
public:
    static constexpr std::size_t CLIENT_PREFACE_SIZE = 24;
    static constexpr std::size_t FRAME_HEADER_SIZE = 9;

    // How many of `data` belong to the client preface or to the current frame. Less than `size`
    // means the preface or a frame ends there.
    std::size_t piece(const std::uint8_t* data, std::size_t size);

    // The header that the last piece completed, if it completed one: the frame it begins is then
    // judged before any of its bytes reach nghttp2's frame handling.
    const std::optional<FrameHeader>& begun() const { return begun_; }

private:
    std::size_t preface_left_ = CLIENT_PREFACE_SIZE;
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header_{};
    std::size_t header_have_ = 0;
    std::size_t payload_left_ = 0;
    std::optional<FrameHeader> begun_;
};

}  // namespace marrowfen::hub
