/*
 * Builds HTTP/2 client bytes by hand and reads the answers over a blocking loopback socket, so a
 * test controls each frame it sends. The free functions only return strings; nothing goes out
 * until one is passed to send, and h2_opening has to come first on a connection. On the way back,
 * read_until appends what arrives to received and cuts whole frames from it into frames. The query
 * methods at the end search that list without reading the socket, so they see only what an earlier
 * read_until collected.
 */
#include "h2_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "support/http2_frames.hpp"

namespace marrowfen::e2e {

namespace {

// Big-endian; the caller must supply at least four bytes, as there is no length check.
std::uint32_t read_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    return hub::test_client::raw_frame(type, flags, stream, payload);
}

// Each field is a literal with a new name, kept out of the dynamic table, and its strings are not
// Huffman-coded. A block therefore depends on no earlier one and can be sent on any connection.
std::string h2_header_block(const H2Fields& fields) {
    std::string block;
    for (const auto& [name, value] : fields) {
        block += '\0';
        hub::test_client::hpack_int(block, 0, 7, name.size());
        block += name;
        hub::test_client::hpack_int(block, 0, 7, value.size());
        block += value;
    }
    return block;
}

std::string h2_opening() { return std::string(H2_PREFACE) + h2_frame(H2_SETTINGS, 0, 0, ""); }

std::string h2_request(std::uint32_t stream, std::string_view method, std::string_view path,
                       const std::string* body, const H2Fields& more) {
    H2Fields fields{{":method", std::string(method)},
                    {":scheme", "http"},
                    {":path", std::string(path)},
                    {":authority", "127.0.0.1"}};
    // Null means no body, and HEADERS ends the stream. An empty string is still a body: it sends
    // content-length 0 and an empty DATA frame that carries END_STREAM.
    if (body != nullptr) {
        fields.emplace_back("content-type", "application/json");
        fields.emplace_back("content-length", std::to_string(body->size()));
    }
    // Extra fields go last because HTTP/2 requires pseudo-headers to precede regular ones.
    fields.insert(fields.end(), more.begin(), more.end());
    const std::uint8_t end = body == nullptr ? H2_END_STREAM : 0;
    std::string out = h2_frame(H2_HEADERS, H2_END_HEADERS | end, stream, h2_header_block(fields));
    if (body != nullptr) out += h2_frame(H2_DATA, H2_END_STREAM, stream, *body);
    return out;
}

std::string h2_goaway(std::uint32_t last_stream, std::uint32_t code) {
    std::string payload;
    for (std::uint32_t word : {last_stream, code}) {
        for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((word >> shift) & 0xFF);
    }
    return h2_frame(H2_GOAWAY, 0, 0, payload);
}

RawConnection::RawConnection() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(47890);
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which makes later sends and reads return false.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&service), sizeof service) != 0) close();
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return fd_ >= 0;
}

void RawConnection::shut_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close abort the connection with a TCP RST instead of an
    // orderly FIN.
    const linger abort_at_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    close();
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, such as the destructor's after reset.
    fd_ = -1;
}

// The condition is tested before the socket, so frames already collected can satisfy it even after
// the connection has ended.
bool RawConnection::read_until(const std::function<bool()>& done, std::chrono::seconds guard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (fd_ < 0 || ended_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the remaining time decides.
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count <= 0) {
            ended_ = true;
        } else {
            received.append(buffer, static_cast<std::size_t>(count));
            cut_frames();
        }
    }
    return true;
}

void RawConnection::cut_frames() {
    while (received.size() - cut_at_ >= 9) {
        const std::string_view at = std::string_view(received).substr(cut_at_);
        const std::size_t length = (static_cast<std::uint8_t>(at[0]) << 16) |
                                   (static_cast<std::uint8_t>(at[1]) << 8) | static_cast<std::uint8_t>(at[2]);
        // An incomplete frame stays until more bytes come: length 4 needs 13 bytes in all.
        if (at.size() < 9 + length) return;
        H2Frame frame;
        frame.type = static_cast<std::uint8_t>(at[3]);
        frame.flags = static_cast<std::uint8_t>(at[4]);
        // The top bit is reserved and not part of the stream number.
        frame.stream = read_u32(at.substr(5)) & 0x7fffffffu;
        frame.payload = std::string(at.substr(9, length));
        frames.push_back(std::move(frame));
        cut_at_ += 9 + length;
    }
}

bool RawConnection::answered_200(std::uint32_t stream) const {
    for (const H2Frame& frame : frames) {
        // 0x88 is HPACK's one-byte index for ":status: 200"; a status encoded any other way does
        // not match.
        if (frame.type == H2_HEADERS && frame.stream == stream && !frame.payload.empty() &&
            static_cast<std::uint8_t>(frame.payload[0]) == 0x88)
            return true;
    }
    return false;
}

std::optional<std::uint32_t> RawConnection::reset_code(std::uint32_t stream) const {
    for (const H2Frame& frame : frames) {
        if (frame.type == H2_RST_STREAM && frame.stream == stream && frame.payload.size() == 4)
            return read_u32(frame.payload);
    }
    return std::nullopt;
}

bool RawConnection::goaway_seen() const {
    for (const H2Frame& frame : frames) {
        if (frame.type == H2_GOAWAY) return true;
    }
    return false;
}

}  // namespace marrowfen::e2e
