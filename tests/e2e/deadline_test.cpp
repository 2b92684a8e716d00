// Requests that never finish arriving, connections that fill the descriptor table, and memory that
// runs out: each of them ends at a deadline, or ends the process, and never leaves the service
// alive but deaf to everyone else.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "probes.hpp"
#include "service_under_test.hpp"
#include "support/h2_wire.hpp"
#include "test_text.hpp"

namespace marrowfen::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The receive deadline the service holds, and the bound by which its effect must be seen.
constexpr auto RECEIVE_DEADLINE = seconds(60);
constexpr auto DEADLINE_BOUND = seconds(90);
namespace h2 = h2_wire;

std::string get_ping_block() { return h2::encode(h2::request_fields("GET", "/ping")); }

std::string post_start_block(std::size_t content_length) {
    return h2::encode(h2::request_fields(
        "POST", "/start",
        {{"content-type", "application/json"}, {"content-length", std::to_string(content_length)}}));
}

// What one stalled request saw: whether the expected end came, after how long, and what else.
struct Outcome {
    bool ended = false;       // the expected end came
    double seconds = -1;      // from the stall's start to that end
    bool afterwards = false;  // the check that follows the end held (where there is one)
    std::string detail;       // what was seen instead, or more of what was seen
};

Outcome failed(std::string detail) {
    Outcome outcome;
    outcome.detail = std::move(detail);
    return outcome;
}

// An HTTP/2 stream whose declared body never comes: GOAWAY(NO_ERROR), then the connection closes.
Outcome stream_whose_body_never_comes() {
    Outcome outcome;
    h2::Connection peer;
    if (!peer.connect(PORT, seconds(5))) return failed("cannot connect");
    const auto start = Clock::now();
    if (!peer.send(h2::opening() + h2::frame(h2::HEADERS, h2::END_HEADERS, 1, post_start_block(5)))) {
        return failed("cannot send the request head");
    }
    const auto bound = start + DEADLINE_BOUND;
    while (!outcome.ended) {
        auto frame = peer.next_frame(bound);
        if (!frame) {
            outcome.detail = peer.ended() ? "the connection closed with no GOAWAY" : "no GOAWAY within 90 s";
            return outcome;
        }
        if (frame->type == h2::SETTINGS && !(frame->flags & h2::ACK)) {
            peer.send(h2::frame(h2::SETTINGS, h2::ACK, 0, ""));
        } else if (frame->type == h2::PING && !(frame->flags & h2::ACK)) {
            peer.send(h2::frame(h2::PING, h2::ACK, 0, frame->payload));
        } else if (frame->type == h2::GOAWAY) {
            outcome.ended = true;
            outcome.seconds = seconds_since(start);
            const auto code = h2::u32_at(frame->payload, 4);
            if (code != 0) outcome.detail = "GOAWAY with error code " + std::to_string(code);
        } else if (frame->type == h2::RST_STREAM || frame->type == h2::HEADERS) {
            outcome.detail += "a reset or an answer on the stream before the GOAWAY; ";
        }
    }
    // Then the connection closes, as an HTTP/1 connection with an unfinished request does.
    outcome.afterwards = peer.closed_by(Clock::now() + seconds(15));
    return outcome;
}

// An HTTP/2 header block that never ends: GOAWAY(PROTOCOL_ERROR), then the connection closes.
Outcome header_block_that_never_ends() {
    Outcome outcome;
    h2::Connection peer;
    if (!peer.connect(PORT, seconds(5))) return failed("cannot connect");
    if (!peer.send(h2::opening())) return failed("cannot send the preface");
    // The service's SETTINGS is acknowledged first: once the block has begun, any frame of ours
    // other than CONTINUATION would end the connection by itself.
    const auto settings_bound = Clock::now() + seconds(15);
    for (;;) {
        auto frame = peer.next_frame(settings_bound);
        if (!frame) return failed("no SETTINGS from the service");
        if (frame->type == h2::SETTINGS && !(frame->flags & h2::ACK)) break;
    }
    const auto start = Clock::now();
    if (!peer.send(h2::frame(h2::SETTINGS, h2::ACK, 0, "") +
                   h2::frame(h2::HEADERS, h2::END_STREAM, 1, get_ping_block()))) {
        return failed("cannot send the header block");
    }
    const auto bound = start + DEADLINE_BOUND;
    for (;;) {
        auto frame = peer.next_frame(bound);
        if (!frame) {
            outcome.detail = peer.ended() ? "the connection closed with no GOAWAY" : "no GOAWAY within 90 s";
            return outcome;
        }
        if (frame->type == h2::GOAWAY) {
            outcome.ended = true;
            outcome.seconds = seconds_since(start);
            const auto code = h2::u32_at(frame->payload, 4);
            if (code != h2::PROTOCOL_ERROR) outcome.detail = "GOAWAY with error code " + std::to_string(code);
            break;
        }
        if (frame->type == h2::HEADERS && frame->stream == 1)
            outcome.detail += "an answer to an unfinished block; ";
    }
    outcome.afterwards = peer.closed_by(Clock::now() + seconds(15));
    if (!outcome.afterwards) outcome.detail += "the connection stayed open 15 s after GOAWAY";
    return outcome;
}

// An HTTP/1 request whose huge declared body trickles in a byte every half second: the
// connection is closed at the receive deadline, which runs from the connection's start.
Outcome body_that_trickles_past_the_deadline() {
    Outcome outcome;
    loopback::Socket peer;
    const auto start = Clock::now();
    if (!peer.connect(PORT, start + seconds(5))) return failed("cannot connect");
    if (!peer.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n",
                   Clock::now() + seconds(5)))
        return failed("cannot send the head");
    const auto bound = start + DEADLINE_BOUND;
    std::string received;
    while (Clock::now() < bound) {
        // The scenario itself: one byte of body at every half second, for as long as it is taken.
        const auto next_byte = Clock::now() + milliseconds(500);
        loopback::Read read = loopback::Read::data;
        while ((read = peer.receive(received, next_byte)) == loopback::Read::data) {
        }
        if (read == loopback::Read::closed || !peer.send("a", Clock::now() + seconds(5))) {
            outcome.ended = true;
            outcome.seconds = seconds_since(start);
            // A passed deadline stays passed: no answer leaves after it.
            outcome.afterwards = received.empty();
            if (!outcome.afterwards)
                outcome.detail =
                    "an answer was written after the receive deadline had passed: " + received.substr(0, 200);
            return outcome;
        }
    }
    outcome.detail = "the connection was still open after 90 s";
    return outcome;
}

// How many descriptors a process holds open, as /proc shows them.
class DeadlineTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (service->process_alive()) service->stop();
    }
    std::unique_ptr<ServiceUnderTest> service = ServiceUnderTest::from_environment();
};

// The three stalls run side by side, so that the test takes one deadline, not three.
TEST_F(DeadlineTest, StalledRequestsEndAtTheReceiveDeadline) {
    ASSERT_EQ(service->start(), std::nullopt);
    const auto start = Clock::now();
    auto never_comes = std::async(std::launch::async, stream_whose_body_never_comes);
    auto block = std::async(std::launch::async, header_block_that_never_ends);
    auto trickle = std::async(std::launch::async, body_that_trickles_past_the_deadline);
    const Outcome body = never_comes.get();
    const Outcome goaway = block.get();
    const Outcome closed = trickle.get();
    std::printf("HTTP/2 body never comes: GOAWAY after %.1f s; closed: %s. %s\n", body.seconds,
                body.afterwards ? "yes" : "no", body.detail.c_str());
    std::printf("HTTP/2 header block never ends: GOAWAY after %.1f s; closed: %s. %s\n", goaway.seconds,
                goaway.afterwards ? "yes" : "no", goaway.detail.c_str());
    std::printf("HTTP/1 body trickles: closed after %.1f s. %s\n", closed.seconds, closed.detail.c_str());
    std::printf("all three in %.1f s\n", seconds_since(start));

    const double earliest = std::chrono::duration<double>(RECEIVE_DEADLINE).count() - 5;
    const double latest = std::chrono::duration<double>(DEADLINE_BOUND).count();
    EXPECT_TRUE(body.ended) << body.detail;
    EXPECT_TRUE(body.afterwards) << body.detail;
    EXPECT_EQ(body.detail, "") << "the GOAWAY, or what came with it";
    EXPECT_GE(body.seconds, earliest);
    EXPECT_LT(body.seconds, latest);
    EXPECT_TRUE(goaway.ended) << goaway.detail;
    EXPECT_TRUE(goaway.afterwards) << goaway.detail;
    EXPECT_EQ(goaway.detail, "") << "the GOAWAY, or what came with it";
    EXPECT_GE(goaway.seconds, earliest);
    EXPECT_LT(goaway.seconds, latest);
    EXPECT_TRUE(closed.ended) << closed.detail;
    EXPECT_TRUE(closed.afterwards) << closed.detail;
    EXPECT_GE(closed.seconds, earliest);
    EXPECT_LT(closed.seconds, latest);
    EXPECT_TRUE(ping_answers_within(milliseconds(5000)));
}

// With the hard descriptor limit at 1,024, more HTTP/2 connections than it allows each hold an
// unfinished request. At their deadline they are reset or closed, and new clients are served
// again: a ping; then, the held connections gone, a launch while idle connections fill the table
// once more. Only the service is
// judged: once its table is full, the kernel's listen queue fills too and some of the test's own
// connects time out, as many as the machine's load makes it; they are counted, not expected.
TEST_F(DeadlineTest, ConnectionsHoldingUnfinishedRequestsDoNotLockOthersOut) {
    if (service->is_windows()) {
        std::printf("Wine has no per-process descriptor limit to set; the lockout is a Linux matter\n");
        return;
    }
    raise_own_descriptor_limit(4096);
    service->limit_next_start("--nofile=1024:1024");
    ASSERT_EQ(service->start(), std::nullopt);
    ASSERT_EQ(service->descriptor_limits(), (std::pair<std::string, std::string>{"1024", "1024"}));
    const auto start = Clock::now();

    std::vector<std::unique_ptr<loopback::Socket>> holders;
    for (int i = 0; i < 1100; ++i) {
        // Half wait for a body that never comes, half never end their header block.
        const std::uint8_t flags = i % 2 == 0 ? h2::END_HEADERS : 0;
        if (auto held = holder(h2::opening() + h2::frame(h2::HEADERS, flags, 1, post_start_block(5)),
                               milliseconds(5000)))
            holders.push_back(std::move(held));
    }
    std::printf("%zu of 1100 held connections opened in %.1f s\n", holders.size(), seconds_since(start));

    auto answered = ping_answered_within(DEADLINE_BOUND);
    ASSERT_TRUE(answered.has_value()) << "no ping answered within 90 s of the held connections";
    std::printf("a new client's ping answered %.1f s after the connections were opened\n",
                seconds_since(start));
    EXPECT_TRUE(service->process_alive());

    // Held connections it shed as idle may have let the ping in before their deadline, with the
    // rest still held: they go now, and the service lets go of their descriptors.
    holders.clear();
    const auto pid = service->pid().value_or(0);
    const auto emptied_by = Clock::now() + DEADLINE_BOUND;
    constexpr std::size_t MOST = 512;  // of the 1,024
    while (open_descriptors(pid).value_or(0) > MOST && Clock::now() < emptied_by)
        std::this_thread::sleep_for(milliseconds(100));  // a pause between looks, not an event
    const auto left = open_descriptors(pid);
    std::printf("the service holds %zu descriptors once the held connections have gone\n", left.value_or(0));
    EXPECT_LE(left.value_or(0), MOST);

    // The table fills again with idle connections, which the service sheds for new clients.
    int idle = 0;
    for (int i = 0; i < 600; ++i) {
        if (auto held = holder(h2::opening() + h2::request(1, "GET", "/ping"), milliseconds(5000))) {
            holders.push_back(std::move(held));
            ++idle;
        }
    }
    std::printf("%d of 600 idle connections opened\n", idle);
    HttpRequest launch;
    launch.method = "POST";
    launch.target = "/start";
    launch.headers = {"Content-Type: application/json"};
    launch.body = "{\"path\":" + json_string(service->test_child()) + ",\"arg\":\"hello\"}";
    HttpAnswer launched = http(launch);
    EXPECT_EQ(launched.status, 200) << launched.error;
    EXPECT_EQ(launched.body, "");
    EXPECT_TRUE(ping_answers_within(milliseconds(5000)));
    EXPECT_TRUE(service->process_alive());
    std::printf("the descriptor lockout test took %.1f s\n", seconds_since(start));
}

// The service's address space (VmSize) in KiB.
std::optional<long> address_space_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) return std::atol(line.c_str() + 7);
    }
    return std::nullopt;
}

long environment_number(const char* name, long otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atol(value) : otherwise;
}

// The text on one line, its line ends shown.
std::string one_line(std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, "\\n");
    return text;
}

// Under an address-space limit, idle connections pile up until memory runs out. The service then
// either ends as a failure with its one line on standard error (or crashes by a signal, which its
// manager restarts), or it lives on and answers; it never lives on deaf.
TEST_F(DeadlineTest, RunningOutOfMemoryNeverLeavesALiveDeafProcess) {
    if (service->is_windows()) {
        std::printf("Wine has no address-space limit to start a service under; this is a Linux matter\n");
        return;
    }
    constexpr int MAX_CONNECTIONS = 15000;
    raise_own_descriptor_limit(MAX_CONNECTIONS + 200);
    // The limit is the address space the service takes to start, measured here, plus headroom that
    // idle connections exhaust: it depends on the machine's thread count, so it is not fixed.
    ASSERT_EQ(service->start(), std::nullopt);
    const auto base_kib = address_space_kib(service->pid().value_or(0));
    service->stop();
    ASSERT_TRUE(base_kib.has_value());
    // Each run has its own headroom, so that memory runs out at different allocations: 16, 40 and
    // 64 MiB in turn, or the one MARROWFEN_OOM_HEADROOM_KIB gives.
    const long fixed_headroom_kib = environment_number("MARROWFEN_OOM_HEADROOM_KIB", 0);
    const long runs = environment_number("MARROWFEN_OOM_RUNS", 5);
    std::printf("address space at start %ld KiB; %ld runs\n", *base_kib, runs);

    const std::string error_line = "error serving 127.0.0.1:47890: ";
    for (long run = 1; run <= runs; ++run) {
        const auto run_start = Clock::now();
        constexpr long HEADROOMS_KIB[] = {16 * 1024, 40 * 1024, 64 * 1024};
        const long headroom_kib = fixed_headroom_kib > 0 ? fixed_headroom_kib : HEADROOMS_KIB[(run - 1) % 3];
        service->limit_next_start("--as=" + std::to_string((*base_kib + headroom_kib) * 1024));
        auto started = service->start();
        ASSERT_EQ(started, std::nullopt) << "run " << run << ": the service did not start under the limit";
        ASSERT_TRUE(ping_answers_within(milliseconds(5000))) << "run " << run;

        std::vector<std::unique_ptr<loopback::Socket>> idle;
        std::string why_stopped = "reached " + std::to_string(MAX_CONNECTIONS);
        std::optional<int> ended;
        for (int i = 0; i < MAX_CONNECTIONS; ++i) {
            auto peer = holder(i % 2 == 0 ? h2::opening() : "GET /ping HTTP/1.1\r\nHo", milliseconds(3000));
            if (!peer) {
                ended = service->exit_status_if_ended();
                why_stopped = std::string(ended ? "the service had ended" : "it failed") + " at connection " +
                              std::to_string(i + 1);
                break;
            }
            idle.push_back(std::move(peer));
            if (i % 50 == 0 && (ended = service->exit_status_if_ended())) {
                why_stopped = "the service ended after " + std::to_string(i + 1) + " connections";
                break;
            }
        }
        const std::size_t opened = idle.size();
        idle.clear();
        if (!ended) ended = service->exit_status_if_ended();

        // Alive and answering, or ended well; alive for 30 s without answering is deaf.
        std::string seen;
        bool acceptable = false;
        const auto check_start = Clock::now();
        while (!ended && Clock::now() - check_start < seconds(30)) {
            if (ping_answers_within(milliseconds(3000))) {
                seen =
                    "alive, and a ping answered " + std::to_string(seconds_since(check_start)) + " s after";
                acceptable = true;
                break;
            }
            ended = service->exit_status_if_ended();
        }
        if (!ended && !acceptable) {
            // It may have ended in the last attempt.
            for (int i = 0; i < 20 && !(ended = service->exit_status_if_ended()) && service->process_alive();
                 ++i)
                std::this_thread::sleep_for(milliseconds(100));
            if (!ended && service->process_alive()) seen = "alive and deaf: no ping answered for 30 s";
        }
        const std::string err = service->standard_error();
        if (ended) {
            // A failure ends with one whole line, and nothing of std::terminate's.
            const auto lines = service_lines(err);
            const bool one_error_line = lines.size() == 1 && lines[0].starts_with(error_line) &&
                                        lines[0].find(error_line, 1) == std::string::npos;
            const bool terminated = err.find("terminate") != std::string::npos;
            if (*ended > 128) {
                seen = "crashed by signal " + std::to_string(*ended - 128);
                acceptable = !terminated;
            } else {
                seen = "exited with " + std::to_string(*ended);
                acceptable = *ended != 0 && one_error_line && !terminated;
            }
            seen += ", stderr: '" + one_line(err) + "'";
        }
        std::printf("run %ld (headroom %ld KiB): %zu idle connections opened (%s); %s; %.1f s\n", run,
                    headroom_kib, opened, why_stopped.c_str(), seen.c_str(), seconds_since(run_start));
        EXPECT_TRUE(acceptable) << "run " << run << ": " << seen << "\nstderr:\n" << err.substr(0, 2000);
        if (!ended) service->stop();
    }
}

}  // namespace
}  // namespace marrowfen::e2e
