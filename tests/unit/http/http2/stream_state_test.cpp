// Frames on streams that are not open, against the real listener as any client reaches it: each row
// is a case of RFC 9113 (sections 5.1, 5.1.1, 5.4.1 and 6.1) with the answers the RFC allows. The
// same rows run against nghttpd, nghttp2's own server, which shows that they ask what the RFC asks.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_wire.hpp"
#include "support/hang_guard.hpp"
#include "support/listening_service.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;
#endif

namespace marrowfen::hub {
namespace {

using h2_wire::frame;
using h2_wire::u32;
using h2_wire::u32_at;
using test_support::HANG_GUARD;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t END_STREAM = NGHTTP2_FLAG_END_STREAM;
constexpr std::uint8_t END_HEADERS = NGHTTP2_FLAG_END_HEADERS;
constexpr std::string_view PROBE = "probe-01";  // the PING sent behind a row's frames

std::string get_ping(std::uint32_t stream, std::uint8_t flags) {
    return frame(NGHTTP2_HEADERS, END_HEADERS | flags, stream,
                 h2_wire::encode(h2_wire::request_fields("GET", "/ping")));
}
std::string data(std::uint32_t stream, std::uint8_t flags) { return frame(NGHTTP2_DATA, flags, stream, "x"); }
std::string rst_stream(std::uint32_t stream) { return h2_wire::rst_stream(stream, NGHTTP2_CANCEL); }

// What the peer saw after a row's frames and the PING behind them, on `stream` or the connection:
// "reset <code>", "goaway <code>" once the connection has also closed, "goaway <code>, left open"
// when it has not, or "ignored" when the PING's answer came first.
std::string outcome(h2_wire::Connection& peer, std::uint32_t stream) {
    const auto until = Clock::now() + HANG_GUARD;
    while (auto got = peer.next_frame(until)) {
        if (got->type == NGHTTP2_RST_STREAM && got->stream == stream)
            return "reset " + std::to_string(u32_at(got->payload));
        if (got->type == NGHTTP2_GOAWAY) {
            const std::string goaway = "goaway " + std::to_string(u32_at(got->payload, 4));
            return peer.closed_by(Clock::now() + HANG_GUARD) ? goaway : goaway + ", left open";
        }
        if (got->type == NGHTTP2_PING && (got->flags & NGHTTP2_FLAG_ACK) != 0 && got->payload == PROBE)
            return "ignored";
    }
    return peer.ended() ? "closed without GOAWAY" : "nothing came";
}

const std::string STREAM_ERROR = "reset " + std::to_string(NGHTTP2_STREAM_CLOSED);
const std::string CONNECTION_ERROR = "goaway " + std::to_string(NGHTTP2_STREAM_CLOSED);
// An endpoint may always treat a stream error as a connection error (section 5.4.1).
const std::set<std::string> STREAM_CLOSED_EITHER{STREAM_ERROR, CONNECTION_ERROR};

struct Row {
    const char* name;
    std::vector<std::string> before;  // sent first, and stream 1 must end as `before_end` says
    std::string before_end;
    std::vector<std::string> frames;  // then these, with the PING behind them
    std::uint32_t stream;             // where a stream error would show
    std::set<std::string> allowed;
    bool nghttpd_answers = true;  // nghttpd answers this row as the RFC says
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"5.1 half-closed (remote): DATA after the request's END_STREAM",
         {},
         "",
         {get_ping(1, END_STREAM), data(1, 0)},
         1,
         STREAM_CLOSED_EITHER},
        {"5.1 half-closed (remote): HEADERS without END_STREAM after the request's END_STREAM",
         {},
         "",
         {get_ping(1, END_STREAM), get_ping(1, 0)},
         1,
         STREAM_CLOSED_EITHER},
        {"5.1 closed by the client's RST_STREAM: DATA",
         {},
         "",
         {get_ping(1, END_STREAM), rst_stream(1), data(1, END_STREAM)},
         1,
         STREAM_CLOSED_EITHER},
        {"5.1 closed by the client's RST_STREAM: HEADERS",
         {},
         "",
         {get_ping(1, END_STREAM), rst_stream(1), get_ping(1, END_STREAM)},
         1,
         STREAM_CLOSED_EITHER},
        {"5.1 closed by the client's RST_STREAM before its request ended: DATA",
         {},
         "",
         {get_ping(1, 0), rst_stream(1), data(1, END_STREAM)},
         1,
         STREAM_CLOSED_EITHER},
        {"5.1 closed after the answer: DATA",
         {get_ping(1, END_STREAM)},
         "answered",
         {data(1, END_STREAM)},
         1,
         {CONNECTION_ERROR}},
        {"5.1 closed after the answer: HEADERS",
         {get_ping(1, END_STREAM)},
         "answered",
         {get_ping(1, END_STREAM)},
         1,
         {CONNECTION_ERROR}},
        // nghttp2 takes an id below the highest one opened for a stream it has forgotten, and
        // ignores the HEADERS: nghttpd answers stream 5 and says nothing of stream 3.
        {"5.1.1 a new stream below one already opened",
         {},
         "",
         {get_ping(5, END_STREAM), get_ping(3, END_STREAM)},
         3,
         {"goaway " + std::to_string(NGHTTP2_PROTOCOL_ERROR)},
         false},
        {"6.1 DATA on a stream that is neither open nor half-closed (local)",
         {},
         "",
         {get_ping(1, END_STREAM), data(1, END_STREAM)},
         1,
         STREAM_CLOSED_EITHER},
        // Stream 1 was never opened, and stream 3 closed it (section 5.1.1). nghttpd ignores it
        // for the same reason as above.
        {"6.1 DATA on a stream closed by a higher one",
         {},
         "",
         {get_ping(3, END_STREAM), data(1, END_STREAM)},
         1,
         STREAM_CLOSED_EITHER,
         false},
        {"5.4.1 a connection error (PING of the wrong length) ends the connection after GOAWAY",
         {},
         "",
         {frame(NGHTTP2_PING, 0, 0, "1234567")},
         0,
         {"goaway " + std::to_string(NGHTTP2_FRAME_SIZE_ERROR)}},
        // What a closed stream may still receive, and what comes on a stream the server reset, is
        // ignored: a conforming peer sends it.
        {"5.1 WINDOW_UPDATE and PRIORITY on a stream closed after the answer are ignored",
         {get_ping(1, END_STREAM)},
         "answered",
         {frame(NGHTTP2_WINDOW_UPDATE, 0, 1, u32(1)),
          frame(NGHTTP2_PRIORITY, 0, 1, u32(0) + std::string(1, '\x0F'))},
         1,
         {"ignored"}},
        {"5.1 DATA after the server's RST_STREAM is ignored",
         // A request without :path is malformed, and the server resets it (section 8.1.1).
         {frame(NGHTTP2_HEADERS, END_HEADERS, 1, std::string{'\x82', '\x86'})},
         "reset " + std::to_string(NGHTTP2_PROTOCOL_ERROR),
         {data(1, END_STREAM)},
         1,
         {"ignored"}},
    };
    return table;
}

std::string joined(const std::vector<std::string>& frames) {
    std::string bytes;
    for (const auto& frame : frames) bytes += frame;
    return bytes;
}

void expect_rows_answered(std::uint16_t port, bool nghttpd) {
    for (const Row& row : rows()) {
        if (nghttpd && !row.nghttpd_answers) continue;
        SCOPED_TRACE(row.name);
        h2_wire::Connection peer;
        ASSERT_TRUE(peer.connect(port, HANG_GUARD));
        peer.send(h2_wire::opening());
        if (!row.before.empty()) {
            peer.send(joined(row.before));
            ASSERT_EQ(peer.stream_end(1, Clock::now() + HANG_GUARD), row.before_end);
        }
        peer.send(joined(row.frames) + frame(NGHTTP2_PING, 0, 0, PROBE));
        const std::string seen = outcome(peer, row.stream);
        EXPECT_TRUE(row.allowed.contains(seen)) << seen;
    }
}

#ifndef _WIN32
// nghttpd on a free loopback port, serving a directory with a file named ping, until this goes.
class Nghttpd {
public:
    Nghttpd() {
        char dir_template[] = "/tmp/marrowfen-nghttpd-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) return;
        dir_ = dir_template;
        std::ofstream(dir_ + "/ping") << "2024125";
        port_ = free_port();
        const std::string port = std::to_string(port_);
        std::vector<std::string> words{"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir_, port};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Debian installs it in /usr/sbin, which a PATH need not name.
        for (const char* program : {"nghttpd", "/usr/sbin/nghttpd"}) {
            if (::posix_spawnp(&pid_, program, &actions, nullptr, argv.data(), environ) == 0) break;
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0 && !wait_listening()) stop();
    }
    Nghttpd(const Nghttpd&) = delete;
    Nghttpd& operator=(const Nghttpd&) = delete;
    ~Nghttpd() {
        stop();
        if (!dir_.empty()) {
            std::remove((dir_ + "/ping").c_str());
            ::rmdir(dir_.c_str());
        }
    }

    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

private:
    static std::uint16_t free_port() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        return probe.local_endpoint().port();
    }

    bool wait_listening() const {
        const auto give_up = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
        while (std::chrono::steady_clock::now() < give_up) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;  // it could not start
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
            if (!ec) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};
#endif

TEST(Http2StreamStates, ServiceAnswersFramesOnStreamsThatAreNotOpenAsTheRfcSays) {
    test_client::ListeningService service;
    expect_rows_answered(service.port(), false);
}

TEST(Http2StreamStates, NghttpdAnswersTheSameRows) {
#ifdef _WIN32
    GTEST_SKIP() << "nghttpd runs beside the Linux build only";
#else
    Nghttpd nghttpd;
    if (!nghttpd.running()) GTEST_SKIP() << "nghttpd is not installed (Debian package nghttp2-server)";
    expect_rows_answered(nghttpd.port(), true);
#endif
}

}  // namespace
}  // namespace marrowfen::hub
