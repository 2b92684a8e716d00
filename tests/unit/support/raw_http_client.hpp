#pragma once

// A raw HTTP/1 client for the in-process tests: writes bytes as given and reads answers back, every
// wait bounded by a guard against a hung test (no expectation depends on how long anything takes).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hang_guard.hpp"

namespace marrowfen::hub::test_client {

using test_support::HANG_GUARD;

struct RawResponse {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    int status() const { return std::stoi(status_line.substr(9, 3)); }
    std::optional<std::string> field(std::string_view name) const {
        for (const auto& [key, value] : fields) {
            std::string lower = key;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (lower == name) return value;
        }
        return std::nullopt;
    }
    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(
            std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }));
    }
};

// A raw client whose every wait is bounded by HANG_GUARD.
class Client {
public:
    explicit Client(unsigned short port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    }

    void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    void finish_sending() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

    // One whole answer; std::nullopt when the connection ends first. A HEAD answer has no body.
    std::optional<RawResponse> read_response(bool head_request = false) {
        std::size_t head_end;
        while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more()) return std::nullopt;
        }
        RawResponse response;
        std::string_view head(pending_.data(), head_end);
        const auto line_end = head.find("\r\n");
        response.status_line = std::string(head.substr(0, line_end));
        while (line_end != std::string_view::npos && !head.empty()) {
            head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
            if (head.empty()) break;
            const std::string_view line = head.substr(0, head.find("\r\n"));
            const auto colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            response.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            if (head.find("\r\n") == std::string_view::npos) break;
        }
        pending_.erase(0, head_end + 4);
        const std::size_t length = head_request || response.status() < 200
                                       ? 0
                                       : std::stoul(response.field("content-length").value_or("0"));
        while (pending_.size() < length) {
            if (!read_more()) return std::nullopt;
        }
        response.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return response;
    }

    // True when the server ends the connection with no more bytes sent.
    bool closed_by_server() {
        while (read_more()) {
        }
        return pending_.empty();
    }

    // Reads on until the server ends the connection, whatever it sends before; false when it
    // keeps the connection open.
    bool ended_by_server() {
        while (read_more()) {
        }
        pending_.clear();
        return ended_;
    }

    std::string read_exactly(std::size_t count) {
        while (pending_.size() < count) {
            if (!read_more()) break;
        }
        std::string out = pending_.substr(0, count);
        pending_.erase(0, out.size());
        return out;
    }

private:
    bool read_more() {
        std::array<char, 65536> chunk;
        std::optional<std::pair<boost::system::error_code, std::size_t>> result;
        socket_.async_read_some(boost::asio::buffer(chunk),
                                [&](boost::system::error_code ec, std::size_t n) { result.emplace(ec, n); });
        io_.restart();
        io_.run_for(HANG_GUARD);
        if (!result) {
            socket_.cancel();
            io_.restart();
            io_.run();
            ADD_FAILURE() << "the server neither answered nor closed the connection";
            return false;
        }
        pending_.append(chunk.data(), result->second);
        ended_ = ended_ || result->first;
        return !result->first;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace marrowfen::hub::test_client
