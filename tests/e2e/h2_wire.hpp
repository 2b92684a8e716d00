#pragma once

// HTTP/2 written and read byte by byte over a plain socket to 127.0.0.1:47890, for peers that do
// what a library client would not: hang up mid-request, half-close, stall, contradict themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowfen::e2e {

inline constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum : std::uint8_t { H2_DATA = 0, H2_HEADERS = 1, H2_RST_STREAM = 3, H2_SETTINGS = 4, H2_GOAWAY = 7 };
enum : std::uint8_t { H2_END_STREAM = 0x1, H2_END_HEADERS = 0x4 };

using H2Fields = std::vector<std::pair<std::string, std::string>>;

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);

// A header block of literal fields, without indexing or Huffman coding.
std::string h2_header_block(const H2Fields& fields);

// The preface and an empty SETTINGS frame: what every connection opens with.
std::string h2_opening();

// HEADERS for a request to `path` on `stream` with :authority 127.0.0.1, and its DATA if it has a body.
std::string h2_request(std::uint32_t stream, std::string_view method, std::string_view path,
                       const std::string* body = nullptr, const H2Fields& more = {});

std::string h2_goaway(std::uint32_t last_stream, std::uint32_t code);

struct H2Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

// One connection, its frames as they come.
class RawConnection {
public:
    RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    void shut_write();
    // Closes with a reset (SO_LINGER 0) instead of a FIN.
    void reset();
    void close();

    // Reads until `done` holds of what came, the service closes, or `guard` passes; whether `done`
    // held. The raw bytes stay in `received`, the frames after the preface in `frames`.
    bool read_until(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(60));
    bool read_to_end(std::chrono::seconds guard = std::chrono::seconds(60)) {
        return read_until([] { return false; }, guard) || ended_;
    }
    bool ended() const { return ended_; }

    // A response HEADERS frame with :status 200 (nghttp2's encoding: static index 8) on `stream`.
    bool answered_200(std::uint32_t stream) const;
    // The code of an RST_STREAM on `stream`, if one came.
    std::optional<std::uint32_t> reset_code(std::uint32_t stream) const;
    bool goaway_seen() const;

    std::string received;
    std::vector<H2Frame> frames;

private:
    void cut_frames();
    int fd_ = -1;
    bool ended_ = false;
    std::size_t cut_at_ = 0;
};

}  // namespace marrowfen::e2e
