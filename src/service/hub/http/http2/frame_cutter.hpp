#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace marrowfen::hub {

// Cuts the bytes a server receives at frame ends, so that nghttp2 is given at most one frame at a
// time and a pause takes effect before the next frame: one frame starts at most one route task.
class FrameCutter {
public:
    static constexpr std::size_t CLIENT_PREFACE_SIZE = 24;
    static constexpr std::size_t FRAME_HEADER_SIZE = 9;

    // How many of `data` belong to the client preface or to the current frame. Less than `size`
    // means the preface or a frame ends there.
    std::size_t piece(const std::uint8_t* data, std::size_t size);

private:
    std::size_t preface_left_ = CLIENT_PREFACE_SIZE;
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header_{};
    std::size_t header_have_ = 0;
    std::size_t payload_left_ = 0;
};

}  // namespace marrowfen::hub
