#pragma once

// HTTP/2 as bytes on the wire, for the tests' raw peers and the HTTP/2 fuzz target: the one place
// that writes and reads frames outside the service. A raw peer sends what a library client would
// not (a header block that never ends, a body that never comes, frames on closed streams) and sees
// every frame that comes back. Header blocks go through nghttp2's own HPACK deflater and inflater,
// so that what the service is sent and what it answers is HPACK as a real peer has it.
//
//   Connection c;                                    // a raw peer
//   c.connect(47890, std::chrono::seconds(5));      // a bound on every wait
//   c.send(opening() + request(1, "GET", "/ping"));
//   while (auto f = c.next_frame(Clock::now() + std::chrono::seconds(10))) ...;  // whole frames
//   c.ended();                                       // the service closed, not the time ran out
//
// Nothing here depends on the service or on GoogleTest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_socket.hpp"

namespace marrowfen::h2_wire {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t FRAME_HEAD_SIZE = 9;

// Frame types (RFC 9113, section 6).
inline constexpr std::uint8_t DATA = 0x0;
inline constexpr std::uint8_t HEADERS = 0x1;
inline constexpr std::uint8_t PRIORITY = 0x2;
inline constexpr std::uint8_t RST_STREAM = 0x3;
inline constexpr std::uint8_t SETTINGS = 0x4;
inline constexpr std::uint8_t PUSH_PROMISE = 0x5;
inline constexpr std::uint8_t PING = 0x6;
inline constexpr std::uint8_t GOAWAY = 0x7;
inline constexpr std::uint8_t WINDOW_UPDATE = 0x8;
inline constexpr std::uint8_t CONTINUATION = 0x9;

// Flags.
inline constexpr std::uint8_t END_STREAM = 0x1;
inline constexpr std::uint8_t ACK = 0x1;
inline constexpr std::uint8_t END_HEADERS = 0x4;
inline constexpr std::uint8_t PADDED = 0x8;
inline constexpr std::uint8_t PRIORITY_FLAG = 0x20;

// Error codes (section 7) that the tests expect.
inline constexpr std::uint32_t PROTOCOL_ERROR = 0x1;
inline constexpr std::uint32_t STREAM_CLOSED = 0x5;
inline constexpr std::uint32_t CANCEL = 0x8;
inline constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;

// Settings (section 6.5.2).
inline constexpr std::uint16_t SETTINGS_ENABLE_PUSH = 0x2;
inline constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;
inline constexpr std::uint16_t SETTINGS_MAX_FRAME_SIZE = 0x5;
inline constexpr std::uint16_t SETTINGS_MAX_HEADER_LIST_SIZE = 0x6;

using Fields = std::vector<std::pair<std::string, std::string>>;
using Settings = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// ---- Writing ----

// One frame: its 9-byte head and the payload as given, whatever the type allows.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// A 32-bit field, most significant byte first.
std::string u32(std::uint32_t value);
std::string settings(const Settings& entries = {});
std::string rst_stream(std::uint32_t stream, std::uint32_t code);
std::string goaway(std::uint32_t last_stream, std::uint32_t code);
// The client preface and a SETTINGS frame: what every client connection opens with.
std::string opening(const Settings& entries = {});

// A header block of `fields` in this order, encoded by nghttp2's deflater. Every field is a literal
// that is never indexed, so the block leaves no state behind: blocks can be sent in any order, on
// any connection, and raw HPACK may follow them in the same block.
std::string encode(const Fields& fields);

// :method, :scheme http, :path and :authority 127.0.0.1, then `more`.
Fields request_fields(std::string_view method, std::string_view path, const Fields& more = {});
// HEADERS for a request to `path` on `stream`; with a body, content-type application/json and
// content-length go into the head and the body follows in one DATA frame that ends the stream.
std::string request(std::uint32_t stream, std::string_view method, std::string_view path,
                    const std::string* body = nullptr, const Fields& more = {});

// Raw HPACK, for blocks nghttp2's deflater would not write: an integer whose first byte carries
// `high` above a prefix of `bits` bits, and a literal with a new name that goes into the dynamic
// table (its entry 62 then, as byte 0x80 | 62 refers to it).
void hpack_int(std::string& out, std::uint8_t high, int bits, std::size_t value);
std::string hpack_indexed_literal(std::string_view name, std::string_view value);

// ---- Reading ----

// The big-endian 32-bit field at `at` of `bytes`: stream ids, error codes, settings values. A field
// cut short reads as 0xFFFFFFFF, which no test expects.
std::uint32_t u32_at(std::string_view bytes, std::size_t at = 0);

// A frame as it lies in a buffer; `payload` points into it.
struct FrameView {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;  // the reserved bit cleared
    std::string_view payload;
    std::size_t size() const { return FRAME_HEAD_SIZE + payload.size(); }
};

// The frame at the start of `bytes`, if it lies there whole.
std::optional<FrameView> frame_at(std::string_view bytes);

// A HEADERS frame's field block fragment, its padding and priority taken off; nothing when they do
// not fit in the frame. (A CONTINUATION frame's payload is all fragment.)
std::optional<std::string_view> header_fragment(const FrameView& frame);

// An HPACK decoder for one direction of one connection (nghttp2's inflater): blocks must be given
// in the order they were sent.
class Decoder {
public:
    Decoder();
    // The fields of one whole block; nothing when it does not decode (the decoder is then spent).
    std::optional<Fields> decode(std::string_view block);

private:
    struct Inflater;
    std::unique_ptr<Inflater, void (*)(Inflater*)> inflater_;
};

// A frame read off a connection, its payload copied.
struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    // On the frame that ends a header block (HEADERS or CONTINUATION with END_HEADERS): its fields,
    // when the block decodes.
    std::optional<Fields> fields;

    // The value of the field of that name, if the block has one.
    std::optional<std::string> field(std::string_view name) const;
};

// Whole frames out of bytes that come in pieces: a frame cut across two reads waits for the rest.
// Header blocks are decoded as they pass, in order, with the connection's one decoder.
class FrameReader {
public:
    void add(std::string_view bytes);
    // The next whole frame, if one has come.
    std::optional<Frame> next();
    // Bytes held that make no whole frame yet.
    std::size_t pending() const { return buffer_.size() - at_; }

private:
    std::string buffer_;
    std::size_t at_ = 0;
    Decoder decoder_;
    std::string block_;  // of a header block that CONTINUATION frames go on with
};

// ---- A raw peer ----

// One client connection to the service, frames written and read as they are.
class Connection {
public:
    // Connects to 127.0.0.1:`port` within `bound`; false when it did not.
    bool connect(std::uint16_t port, Clock::duration bound);
    bool connected() const { return socket_.is_open(); }

    // Sends every byte within `bound`; false when the peer has gone or the bytes did not go.
    bool send(std::string_view bytes, Clock::duration bound = std::chrono::seconds(60));

    // The next whole frame, waiting for it until `until`; nothing when the connection has ended
    // (then ended() holds) or the time has passed.
    std::optional<Frame> next_frame(Clock::time_point until);
    bool ended() const { return ended_; }

    // Reads until the service closes the connection; false when it is still open at `until`. The
    // frames that came meanwhile stay for next_frame().
    bool closed_by(Clock::time_point until);

    // How `stream` ended, read up to that end: "answered" once a HEADERS or DATA with END_STREAM
    // came on it, "reset <code>", or "connection ended" / "timed out" when neither came.
    std::string stream_end(std::uint32_t stream, Clock::time_point until);

    void shut_write() { socket_.shut_write(); }
    // Ends both directions, for a reader on another thread to return.
    void shut_both() { socket_.shut_both(); }
    // Closes with a reset (SO_LINGER 0).
    void reset() { socket_.reset(); }
    void close() { socket_.close(); }

private:
    // Reads once into the frame reader; false once the connection has ended or the time passed.
    bool receive(Clock::time_point until);

    loopback::Socket socket_;
    FrameReader reader_;
    std::string chunk_;
    bool ended_ = false;
};

}  // namespace marrowfen::h2_wire
