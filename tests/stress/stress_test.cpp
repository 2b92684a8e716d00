// HTTP/2 peers that try to make the service hold memory, run against the real service process: each
// scenario starts the service under the local service manager on 127.0.0.1:47890, attacks it over
// one connection, and reads the process's peak and current resident size from /proc while other
// clients keep pinging. Short by default; MARROWFEN_STRESS_FULL=1 runs every scenario at full size.
// The figures are printed either way. A mixed soak of every kind of client closes the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service_under_test.hpp"
#include "support/h2_wire.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test uses this one port, so only one service can run at a time and the tests can't be run
// in parallel on one machine.
constexpr std::uint16_t PORT = 47890;
constexpr std::size_t MIB = 1048576;
constexpr std::size_t PEAK_LIMIT = 64 * MIB;
constexpr std::size_t AFTER_CLOSE_LIMIT = 16 * MIB;
constexpr auto AFTER_CLOSE_WAIT = 5s;
constexpr auto ATTACK_GUARD = 300s;  // a hang guard only

namespace h2 = marrowfen::h2_wire;
using h2::ACK;
using h2::CONTINUATION;
using h2::DATA;
using h2::END_HEADERS;
using h2::END_STREAM;
using h2::GOAWAY;
using h2::HEADERS;
using h2::hpack_int;
using h2::PING;
using h2::RST_STREAM;
using h2::SETTINGS;
using h2::SETTINGS_INITIAL_WINDOW_SIZE;
using h2::WINDOW_UPDATE;
using marrowfen::loopback::Socket;
// The largest frame payload an HTTP/2 peer must accept by default, so frames of this size need no
// negotiation.
constexpr std::size_t FRAME_SIZE = 16384;

// An unset variable and an empty one both come back as an empty string.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool full_size() { return env("MARROWFEN_STRESS_FULL") == "1"; }

// How long an attacker stays connected once the service has read all it sent: long enough at full
// size for a few hundred pings.
std::chrono::seconds hold_time() { return full_size() ? 5s : 1s; }

// :method (GET or POST), :scheme http, :path, :authority, and a JSON content-type for a POST.
std::string request_block(bool post, std::string_view path) {
    return h2::encode(h2::request_fields(
        post ? "POST" : "GET", path, post ? h2::Fields{{"content-type", "application/json"}} : h2::Fields{}));
}

// One attacking connection: frames are written from the test's thread, and a reader thread takes
// every frame the service sends, counting what it sees.
class RawConnection {
public:
    explicit RawConnection(const h2::Settings& settings) {
        if (!connection_.connect(PORT, 30s)) return;
        connection_.send(h2::opening(settings));
        reader_ = std::thread([this] { read_frames(); });
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { close(); }

    bool ok() const { return connection_.connected(); }
    bool send(std::string_view bytes) {
        std::lock_guard lock(send_mutex_);
        return connection_.send(bytes, ATTACK_GUARD);
    }

    void close() {
        if (!connection_.connected()) return;
        connection_.shut_both();
        if (reader_.joinable()) reader_.join();
        connection_.close();
    }

    // Waits until `done` holds of what was received, or the connection ends, or the guard passes.
    bool wait(const std::function<bool()>& done, Clock::duration guard = ATTACK_GUARD) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, guard, [&] { return done() || ended_; });
        // The condition is checked once more because the wait also stops at the connection's end
        // or at the guard; those give false unless the condition holds anyway. `done` runs with
        // mutex_ held, so it must not call wait() or take_credit().
        return done();
    }

    // Everything sent before this has been read by the service once its answer arrives.
    bool barrier() {
        const std::uint64_t before = ping_acks_;
        send(h2::frame(PING, 0, 0, std::string(8, 'b')));
        return wait([&] { return ping_acks_ > before; });
    }

    // Connection-level send credit, as the service's WINDOW_UPDATE frames grant it.
    bool take_credit(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Call this before sending DATA, with the payload bytes only, as frame headers use no
        // credit. The wait is for the full amount, and nothing is deducted on failure. Stream
        // windows are not tracked here.
        changed_.wait_for(lock, ATTACK_GUARD, [&] { return credit_ >= std::int64_t(count) || ended_; });
        if (credit_ < std::int64_t(count)) return false;
        credit_ -= std::int64_t(count);
        return true;
    }

    // What was received, read under the lock of wait's predicate or after close.
    std::uint64_t settings_ = 0;
    std::uint64_t responses_ = 0;  // HEADERS on request streams
    std::uint64_t resets_ = 0;
    // Keyed by the error code in the RST_STREAM payload, with the number of times it was seen.
    std::map<std::uint32_t, std::uint64_t> reset_codes_;
    std::uint64_t ping_acks_ = 0;
    std::uint64_t goaways_ = 0;
    // Set once recv returns zero or an error, which includes our own close(), so that waiting
    // calls don't sit out the whole guard.
    bool ended_ = false;

private:
    void read_frames() {
        while (!connection_.ended()) {
            const auto frame = connection_.next_frame(Clock::now() + ATTACK_GUARD);
            if (!frame) continue;
            if (frame->type == SETTINGS && (frame->flags & ACK) == 0)
                send(h2::frame(SETTINGS, ACK, 0, {}));  // the service's windows apply once acknowledged
            std::lock_guard lock(mutex_);
            if (frame->type == SETTINGS && (frame->flags & ACK) == 0) ++settings_;
            if (frame->type == HEADERS && frame->stream != 0) ++responses_;
            if (frame->type == RST_STREAM && frame->payload.size() == 4) {
                ++resets_;
                ++reset_codes_[h2::u32_at(frame->payload)];
            }
            if (frame->type == PING && (frame->flags & ACK) != 0) ++ping_acks_;
            if (frame->type == GOAWAY) ++goaways_;
            if (frame->type == WINDOW_UPDATE && frame->stream == 0 && frame->payload.size() == 4)
                credit_ += h2::u32_at(frame->payload) & 0x7FFFFFFF;
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    h2::Connection connection_;
    std::thread reader_;
    std::mutex send_mutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // HTTP/2 starts every connection with a window of 65535 bytes, and only WINDOW_UPDATE on
    // stream 0 enlarges it; SETTINGS changes stream windows alone.
    std::int64_t credit_ = 65535;
};

// Other clients: a fresh HTTP/2 connection every 20 ms that asks for /ping, timed.
class PingProbe {
public:
    PingProbe() : thread_([this] { run(); }) {}
    PingProbe(const PingProbe&) = delete;
    PingProbe& operator=(const PingProbe&) = delete;
    ~PingProbe() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The failure count and latencies are written by the probe's thread without a lock, so call
    // stop() before reading either of them.
    int failures() const { return failures_; }
    std::size_t answered() const { return latencies_.size(); }
    double percentile_ms(double share) const {
        if (latencies_.empty()) return 0;
        std::vector<double> sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        // Picks by rank: of 200 sorted samples, 0.99 gives index 198. A share of 1.0 would give
        // 200, one past the end, so it is held to 199, the maximum.
        return sorted[std::min(sorted.size() - 1, std::size_t(share * double(sorted.size())))];
    }

private:
    void run() {
        while (!stop_) {
            const auto start = Clock::now();
            if (ping_once()) {
                latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            } else {
                // Failed pings are only counted, so the percentiles describe answered pings alone.
                ++failures_;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    static bool ping_once() {
        h2::Connection connection;
        const auto until = Clock::now() + 10s;
        if (!connection.connect(PORT, 10s) ||
            !connection.send(h2::opening() +
                             h2::frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block(false, "/ping"))))
            return false;
        std::string body;
        while (const auto frame = connection.next_frame(until)) {
            if (frame->type == RST_STREAM || frame->type == GOAWAY) return false;
            if (frame->stream != 1) continue;
            if (frame->type == DATA) body += frame->payload;
            if ((frame->type == DATA || frame->type == HEADERS) && (frame->flags & END_STREAM) != 0)
                return body == "2024125";
        }
        return false;
    }

    std::atomic<bool> stop_{false};
    int failures_ = 0;
    std::vector<double> latencies_;
    // Declared last on purpose: members are built in order, and the thread starts at once and uses
    // the three above.
    std::thread thread_;
};

// A file that can't be opened gives an empty string, which the startup loop reads as process id 0,
// not yet written.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The service under the local service manager, as a fresh process for each scenario (so that
// VmHWM is the scenario's peak), started by the end-to-end suite's launcher; its figures come from
// /proc.
class StressedService {
public:
    StressedService() : service_(marrowfen::e2e::ServiceUnderTest::linux_build()) {
        start_failure_ = service_->start();
    }

    // Why the service did not start, if it did not.
    const std::optional<std::string>& start_failure() const { return start_failure_; }

    // A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
    std::size_t memory(const std::string& field) const {
        std::istringstream status(read_text(proc() + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
        return 0;
    }

    // User and system CPU time the process has used.
    double cpu_seconds() const {
        const std::string stat = read_text(proc() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value;) values.push_back(value);
        if (values.size() < 13) return 0;
        return double(std::stoull(values[11]) + std::stoull(values[12])) / double(::sysconf(_SC_CLK_TCK));
    }

private:
    std::string proc() const { return "/proc/" + std::to_string(service_->pid().value_or(0)); }

    std::unique_ptr<marrowfen::e2e::ServiceUnderTest> service_;
    std::optional<std::string> start_failure_;
};

// One HTTP/1.0 exchange, the whole answer; what came within 30 s if the service stops answering.
std::string http10(const std::string& request) {
    Socket socket;
    std::string answer;
    if (socket.connect(PORT, Clock::now() + 30s) && socket.send(request, Clock::now() + 30s))
        socket.read_to_end(answer, Clock::now() + 30s);
    return answer;
}

// Makes the log ring full: 100 lines of up to 64 KiB, written by the test child.
bool fill_log_ring() {
    const std::string body =
        "{\"path\": \"" + env("MARROWFEN_TEST_CHILD") + "\", \"arg\": \"repeat:7000000:78\"}";
    // The answer is ignored because the ring's size, polled below, is what shows that the child
    // ran.
    http10("POST /start HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        // A hundred lines of 65536 bytes make 6553600, so an answer past 6400000 means the ring is
        // nearly or wholly full.
        if (http10("GET /logs HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n").size() > 6400000) return true;
    }
    return false;
}

// What the attacker saw: answers (HEADERS) and resets by error code.
struct Outcome {
    std::uint64_t answered = 0;
    std::uint64_t reset = 0;
    std::map<std::uint32_t, std::uint64_t> reset_codes;
};

// Sends `count` request heads on streams 1, 3, 5, ... in batches.
bool send_heads(RawConnection& connection, std::size_t count, const std::string& block, std::uint8_t flags) {
    std::string batch;
    for (std::size_t i = 0; i < count; ++i) {
        batch += h2::frame(HEADERS, END_HEADERS | flags, static_cast<std::uint32_t>(2 * i + 1), block);
        if (batch.size() >= 65536 || i + 1 == count) {
            if (!connection.send(batch)) return false;
            batch.clear();
        }
    }
    return true;
}

void attack_without_window(RawConnection& connection, std::size_t count, const std::string& path) {
    // The scenario opened the connection with a stream window of zero, so the service may send
    // response headers but no body bytes, and whatever it prepared has to wait. A failed ASSERT
    // leaves only this function; the test still closes the connection and prints its figures.
    ASSERT_TRUE(send_heads(connection, count, request_block(false, path), END_STREAM));
    ASSERT_TRUE(connection.barrier());
    std::this_thread::sleep_for(hold_time());  // the routes still running finish, and pings go on
}

void attack_open_streams(RawConnection& connection, std::size_t count) {
    // Without END_STREAM each request looks as if a body may follow, so the streams stay open on
    // the client's side.
    ASSERT_TRUE(send_heads(connection, count, request_block(false, "/ping"), 0));
    ASSERT_TRUE(connection.barrier());
    std::this_thread::sleep_for(hold_time());
}

// Start requests whose bodies reach the route's limit and never end.
void attack_start_bodies(RawConnection& connection, std::size_t count) {
    ASSERT_TRUE(connection.wait([&] { return connection.settings_ > 0; }));  // its 1 MiB stream window
    const std::string head = request_block(true, "/start");
    const std::string chunk(FRAME_SIZE, '[');
    for (std::size_t i = 0; i < count; ++i) {
        const auto stream = static_cast<std::uint32_t>(2 * i + 1);
        ASSERT_TRUE(connection.send(h2::frame(HEADERS, END_HEADERS, stream, head)));
        std::string data;
        for (std::size_t sent = 0; sent < MIB; sent += FRAME_SIZE) data += h2::frame(DATA, 0, stream, chunk);
        ASSERT_TRUE(connection.take_credit(MIB));
        ASSERT_TRUE(connection.send(data));
    }
    ASSERT_TRUE(connection.barrier());
    std::this_thread::sleep_for(hold_time());
}

// Each request adds a 4000-byte field to the dynamic table, then refers to it in every byte of a
// HEADERS frame and the 8 CONTINUATION frames nghttp2 takes: about 580 MB of header list.
void attack_hpack_bomb(RawConnection& connection, std::size_t count) {
    const std::string literal = h2::hpack_indexed_literal("x-bomb", std::string(4000, 'a'));
    for (std::size_t i = 0; i < count; ++i) {
        const auto stream = static_cast<std::uint32_t>(2 * i + 1);
        std::string block = request_block(false, "/ping") + literal;
        block.resize(9 * FRAME_SIZE, static_cast<char>(0x80 | 62));
        std::string frames;
        for (std::size_t piece = 0; piece < 9; ++piece) {
            const std::string_view payload = std::string_view(block).substr(piece * FRAME_SIZE, FRAME_SIZE);
            frames += h2::frame(piece == 0 ? HEADERS : CONTINUATION,
                                std::uint8_t((piece == 0 ? END_STREAM : 0) | (piece == 8 ? END_HEADERS : 0)),
                                stream, payload);
        }
        ASSERT_TRUE(connection.send(frames));
    }
    ASSERT_TRUE(connection.wait([&] { return connection.responses_ + connection.resets_ >= count; }));
}

struct Scenario {
    const char* name;
    std::size_t short_count;
    std::size_t full_count;
    // Announces an initial stream window of 0, so no response body can flow.
    bool zero_window;
    bool fill_ring;
    std::function<void(RawConnection&, std::size_t)> attack;
};

// GoogleTest finds this by its name and would otherwise print the struct as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class Http2StressTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(Http2StressTest, HoldsBoundedMemoryAndKeepsAnsweringPings) {
    const Scenario& scenario = GetParam();
    const std::size_t count = full_size() ? scenario.full_count : scenario.short_count;
    StressedService service;
    ASSERT_EQ(service.start_failure(), std::nullopt);
    if (scenario.fill_ring) {
        ASSERT_TRUE(fill_log_ring());
    }
    const std::size_t idle = service.memory("VmRSS");
    const double cpu_before = service.cpu_seconds();

    Outcome outcome;
    PingProbe probe;
    {
        h2::Settings settings;
        if (scenario.zero_window) settings.emplace_back(SETTINGS_INITIAL_WINDOW_SIZE, 0);
        RawConnection attacker(settings);
        ASSERT_TRUE(attacker.ok());
        scenario.attack(attacker, count);
        attacker.close();
        outcome.answered = attacker.responses_;
        outcome.reset = attacker.resets_;
        outcome.reset_codes = attacker.reset_codes_;
    }
    const auto closed = Clock::now();
    std::size_t after_close = service.memory("VmRSS");
    while (after_close > AFTER_CLOSE_LIMIT && Clock::now() - closed < AFTER_CLOSE_WAIT) {
        std::this_thread::sleep_for(100ms);
        after_close = service.memory("VmRSS");
    }
    probe.stop();
    const std::size_t peak = service.memory("VmHWM");
    const double cpu = service.cpu_seconds() - cpu_before;

    std::string resets;
    for (const auto& [code, times] : outcome.reset_codes)
        resets += " " + std::to_string(times) + " reset with code " + std::to_string(code);
    std::printf(
        "[ figures  ] %s x%zu: idle %.1f MB, peak %.1f MB, after close %.1f MB, cpu %.2f s; "
        "attacker: %llu answered%s; pings %zu answered (p50 %.1f ms, p99 %.1f ms, max %.1f ms), "
        "%d failed\n",
        scenario.name, count, double(idle) / 1e6, double(peak) / 1e6, double(after_close) / 1e6, cpu,
        static_cast<unsigned long long>(outcome.answered), resets.c_str(), probe.answered(),
        probe.percentile_ms(0.5), probe.percentile_ms(0.99), probe.percentile_ms(1.0), probe.failures());
    EXPECT_LE(peak, PEAK_LIMIT);
    EXPECT_LE(after_close, AFTER_CLOSE_LIMIT);
    EXPECT_EQ(probe.failures(), 0);
    if (std::string_view(scenario.name) == "hpack_bomb") {
        EXPECT_EQ(outcome.answered, 0u) << "requests past the announced header list size were answered";
        EXPECT_EQ(outcome.reset, count);
    }
}

// The counts are set so that holding everything would break the limit: 40 log answers of 6.4 MB
// come to 256 MB, and 150 bodies to 150 MiB, against 64 MiB.
const Scenario SCENARIOS[] = {
    {"pings_without_window", 80000, 300000, true, false,
     [](RawConnection& c, std::size_t n) { attack_without_window(c, n, "/ping"); }},
    {"logs_without_window", 40, 400, true, true,
     [](RawConnection& c, std::size_t n) { attack_without_window(c, n, "/logs"); }},
    {"open_streams", 80000, 500000, false, false,
     [](RawConnection& c, std::size_t n) { attack_open_streams(c, n); }},
    {"start_bodies", 150, 1000, false, false,
     [](RawConnection& c, std::size_t n) { attack_start_bodies(c, n); }},
    {"hpack_bomb", 3, 50, false, false, [](RawConnection& c, std::size_t n) { attack_hpack_bomb(c, n); }},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, Http2StressTest, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& named) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must be unique.
                             return std::string(named.param.name);
                         });

// Every kind of client at once for MARROWFEN_SOAK_SECONDS (10 by default): pings over HTTP/1.0,
// HTTP/1.1 keep-alive and HTTP/2, logs, starts and stops of a chatty child, and clients that
// hang up half-way. Run under the sanitizers for its length; everyone must be answered throughout.
std::chrono::seconds soak_time() {
    const char* seconds = std::getenv("MARROWFEN_SOAK_SECONDS");
    // Text that isn't a number gives 0, a soak that is stopped right after its clients start.
    return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 10);
}

bool answered_ok(const std::string& answer, std::string_view body) {
    return answer.starts_with("HTTP/1.") && answer.find(" 200 OK\r\n") != std::string::npos &&
           answer.ends_with(body);
}

// Pings on one keep-alive connection; false at the first answer that is missing or wrong.
bool keep_alive_pings(const std::atomic<bool>& stop, std::uint64_t& count) {
    Socket socket;
    if (!socket.connect(PORT, Clock::now() + 30s)) return false;
    std::string buffer;
    bool ok = true;
    for (int i = 0; ok && i < 1000 && !stop; ++i) {
        const auto until = Clock::now() + 30s;
        ok = socket.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", until);
        while (ok && buffer.find("2024125") == std::string::npos)
            ok = socket.receive(buffer, until) == marrowfen::loopback::Read::data;
        if (ok) ++count;
        buffer.erase(0, buffer.find("2024125") + 7);
    }
    return ok;
}

// Batches of 20 pings on HTTP/2 connections.
bool http2_pings(const std::atomic<bool>& stop, std::uint64_t& count) {
    RawConnection connection({});
    if (!connection.ok()) return false;
    const std::string block = request_block(false, "/ping");
    std::uint32_t stream = 1;
    for (int batch = 0; batch < 50 && !stop; ++batch) {
        std::string frames;
        for (int i = 0; i < 20; ++i, stream += 2)
            frames += h2::frame(HEADERS, END_HEADERS | END_STREAM, stream, block);
        if (!connection.send(frames)) return false;
        const std::uint64_t expected = 20u * std::uint64_t(batch + 1);
        if (!connection.wait([&] { return connection.responses_ >= expected; }, 30s)) return false;
        if (connection.resets_ != 0) return false;
        count += 20;
    }
    return true;
}

std::string start_request(const std::string& arg) {
    // The argument is put into the JSON as it stands, so it must contain no quotes or backslashes.
    const std::string body = "{\"path\": \"" + env("MARROWFEN_TEST_CHILD") + "\", \"arg\": \"" + arg + "\"}";
    return "POST /start HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(MixedSoak, EveryClientIsAnsweredAndTheServiceLivesOn) {
    StressedService service;
    ASSERT_EQ(service.start_failure(), std::nullopt);
    std::atomic<bool> stop{false};
    struct Kind {
        const char* name;
        std::function<bool(std::uint64_t&)> once;
        std::uint64_t done = 0;
        std::uint64_t failed = 0;
    };
    std::vector<Kind> kinds = {
        {"http/1.0 ping",
         [](std::uint64_t& n) {
             n += 1;
             return answered_ok(http10("GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"), "2024125");
         }},
        {"http/1.1 keep-alive ping", [&](std::uint64_t& n) { return keep_alive_pings(stop, n); }},
        {"http/2 ping", [&](std::uint64_t& n) { return http2_pings(stop, n); }},
        {"logs",
         [](std::uint64_t& n) {
             n += 1;
             return answered_ok(http10("GET /logs HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"), "");
         }},
        {"start and stop",
         [](std::uint64_t& n) {
             n += 3;
             return answered_ok(http10(start_request("chatter:1:soak")), "") &&
                    answered_ok(http10(start_request("lines:2000")), "") &&
                    answered_ok(http10("POST /stop HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"), "");
         }},
        {"hang-up",
         [](std::uint64_t& n) {
             n += 1;
             Socket socket;
             if (!socket.connect(PORT, Clock::now() + 30s)) return false;
             socket.send(n % 2 == 0 ? "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    : "POST /start HTTP/1.1\r\nCont",
                         Clock::now() + 30s);
             return true;
         }},
    };
    PingProbe probe;
    std::vector<std::thread> clients;
    for (Kind& kind : kinds) {
        clients.emplace_back([&stop, &kind] {
            while (!stop) {
                if (!kind.once(kind.done)) ++kind.failed;
            }
        });
    }
    std::this_thread::sleep_for(soak_time());
    stop = true;
    for (std::thread& client : clients) client.join();
    probe.stop();

    for (const Kind& kind : kinds) {
        std::printf("[ figures  ] soak %s: %llu requests, %llu failed\n", kind.name,
                    static_cast<unsigned long long>(kind.done), static_cast<unsigned long long>(kind.failed));
        EXPECT_EQ(kind.failed, 0u) << kind.name;
        EXPECT_GT(kind.done, 0u) << kind.name;
    }
    std::printf(
        "[ figures  ] soak pings from others: %zu answered (p50 %.1f ms, p99 %.1f ms), %d failed; peak %.1f "
        "MB\n",
        probe.answered(), probe.percentile_ms(0.5), probe.percentile_ms(0.99), probe.failures(),
        double(service.memory("VmHWM")) / 1e6);
    EXPECT_EQ(probe.failures(), 0);
    EXPECT_TRUE(answered_ok(http10("GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"), "2024125"));
}

}  // namespace
