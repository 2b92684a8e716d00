#pragma once

// A peer that writes HTTP/2 frames byte by byte, for what nghttp2's own client will not send (a field
// block that decodes to far more than its size), and reads the frames that come back.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/http/http2/connection.hpp"
#include "support/hang_guard.hpp"
#include "support/http2_frames.hpp"

namespace marrowfen::hub::test_client {

struct RawFrame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

// GET `path` of 127.0.0.1: :method and :scheme from the static table, :path and :authority as
// literals without indexing.
inline std::string hpack_get(std::string_view path) {
    std::string block{static_cast<char>(0x82), static_cast<char>(0x86)};
    for (const auto& [index, value] : {std::pair<std::size_t, std::string_view>{4, path}, {1, "127.0.0.1"}}) {
        hpack_int(block, 0x00, 4, index);
        hpack_int(block, 0x00, 7, value.size());
        block += value;
    }
    return block;
}

// A field that goes into the dynamic table (then its entry 62) with a new name.
inline std::string hpack_indexed_literal(std::string_view name, std::string_view value) {
    std::string block{static_cast<char>(0x40)};
    hpack_int(block, 0x00, 7, name.size());
    block += name;
    hpack_int(block, 0x00, 7, value.size());
    block += value;
    return block;
}

class RawPeer {
public:
    explicit RawPeer(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        send(std::string(HTTP2_CLIENT_PREFACE) + raw_frame(0x4, 0, 0, {}));
    }

    void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // The next frame, or none once the connection has ended.
    std::optional<RawFrame> next_frame() {
        while (!ended_) {
            if (buffer_.size() >= 9) {
                const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
                const std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
                if (buffer_.size() >= 9 + length) {
                    RawFrame frame{byte(3), byte(4),
                                   (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 |
                                    std::uint32_t{byte(7)} << 8 | byte(8)) &
                                       0x7FFFFFFF,
                                   buffer_.substr(9, length)};
                    buffer_.erase(0, 9 + length);
                    return frame;
                }
            }
            receive();
        }
        return std::nullopt;
    }

    // The server neither sent more nor closed the connection within the hang guard.
    bool hung() const { return hung_; }

    // How the stream ended: "answered" once its response's END_STREAM came, or "reset <code>".
    std::string stream_end(std::uint32_t stream) {
        while (auto frame = next_frame()) {
            if (frame->stream != stream) continue;
            if ((frame->type == 0x0 || frame->type == 0x1) && (frame->flags & 0x1) != 0) return "answered";
            if (frame->type == 0x3 && frame->payload.size() == 4) {
                std::uint32_t code = 0;
                for (const char c : frame->payload) code = code << 8 | static_cast<std::uint8_t>(c);
                return "reset " + std::to_string(code);
            }
        }
        return "connection ended";
    }

private:
    void receive() {
        std::array<char, 16384> chunk{};
        bool completed = false;
        socket_.async_read_some(boost::asio::buffer(chunk),
                                [&](boost::system::error_code error, std::size_t n) {
                                    completed = true;
                                    if (error) ended_ = true;
                                    buffer_.append(chunk.data(), n);
                                });
        io_.restart();
        io_.run_for(test_support::HANG_GUARD);
        if (!completed) {
            ADD_FAILURE() << "the server sent nothing more";
            hung_ = true;
            socket_.close();
            io_.restart();
            io_.run();
            ended_ = true;
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
    bool ended_ = false;
    bool hung_ = false;
};

}  // namespace marrowfen::hub::test_client
