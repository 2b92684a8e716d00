#pragma once

// HTTP/2 frames and HPACK integers written byte by byte, for peers that send what a real client
// would not. Depends on nothing of the service, so that black-box suites can use it too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowfen::hub::test_client {

inline std::string raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                             std::string_view payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(size >> 16), static_cast<char>((size >> 8) & 0xFF),
                    static_cast<char>(size & 0xFF), static_cast<char>(type), static_cast<char>(flags)};
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xFF);
    out += payload;
    return out;
}

// An HPACK integer whose first byte carries `high` above a prefix of `bits` bits.
inline void hpack_int(std::string& out, std::uint8_t high, int bits, std::size_t value) {
    const std::size_t max = (std::size_t{1} << bits) - 1;
    if (value < max) {
        out += static_cast<char>(high | value);
        return;
    }
    out += static_cast<char>(high | max);
    for (value -= max; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
    out += static_cast<char>(value);
}

}  // namespace marrowfen::hub::test_client
