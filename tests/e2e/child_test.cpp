// What the service does with real child programs, seen from outside: capture into the logs, a
// start replacing a running child, and what a Stop of the service leaves behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "service_under_test.hpp"
#include "test_text.hpp"

namespace marrowfen::e2e {
namespace {

HttpAnswer start(const ServiceUnderTest& service, const std::string& arg) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/start";
    r.body = "{\"path\":" + json_string(service.test_child()) + ",\"arg\":" + json_string(arg) + "}";
    r.headers = {"Content-Type: application/json"};
    return http(r);
}

std::string logs() {
    HttpRequest r;
    r.target = "/logs";
    return http(r).body;
}

// Waits (generously) until the logs hold the text.
bool logs_come_to_hold(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        if (logs().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string unique_marker(const char* what) {
    return std::string("marrowfen-") + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Processes of this machine whose command line names the marker (Wine's processes are ones too).
// The bracket keeps the pattern from matching the shell that runs pgrep.
bool process_with_marker_runs(const std::string& marker) {
    return run_command("pgrep -f -- '[" + marker.substr(0, 1) + "]" + marker.substr(1) + "'").exit_code == 0;
}

// The pids of those processes: children this test started, since no other process names its
// marker.
std::vector<pid_t> processes_with_marker(const std::string& marker) {
    std::vector<pid_t> pids;
    std::istringstream lines(
        run_command("pgrep -f -- '[" + marker.substr(0, 1) + "]" + marker.substr(1) + "'").out);
    for (long pid = 0; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Ends the children this test started with the marker, each by its pid, and waits for their end.
void end_children(const std::string& marker) {
    for (const pid_t pid : processes_with_marker(marker)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 300 && process_with_marker_runs(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(process_with_marker_runs(marker)) << "the children of " << marker << " have ended";
}

// How many write calls the processes with the marker have made so far (/proc/<pid>/io, which
// Wine's processes have too).
long writes_of(const std::string& marker) {
    long total = 0;
    for (const pid_t pid : processes_with_marker(marker)) {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string field;
        long value = 0;
        while (io >> field >> value) {
            if (field == "syscw:") total += value;
        }
    }
    return total;
}

class ChildTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(service->start(), std::nullopt); }
    void TearDown() override {
        if (service->process_alive()) service->stop();
    }
    std::unique_ptr<ServiceUnderTest> service = ServiceUnderTest::from_environment();
};

TEST_F(ChildTest, StandardErrorLinesReachTheLogs) {
    std::string marker = unique_marker("capture");
    HttpAnswer answer =
        start(*service, "write:" + hex(marker + "-one\r\n\r\n" + marker + "-two\xff\n" + marker + "-tail"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    ASSERT_TRUE(logs_come_to_hold(marker + "-tail\n"));
    EXPECT_NE(logs().find(marker + "-one\n\n\n\n" + marker + "-two\xef\xbf\xbd\n\n" + marker + "-tail\n"),
              std::string::npos)
        << logs();
}

TEST_F(ChildTest, AStartReplacesTheRunningChild) {
    std::string first = unique_marker("first");
    ASSERT_EQ(start(*service, "sleep:60:" + first).status, 200);
    ASSERT_TRUE(logs_come_to_hold(first + " pid"));
    ASSERT_TRUE(process_with_marker_runs(first));

    std::string second = unique_marker("second");
    ASSERT_EQ(start(*service, "sleep:60:" + second).status, 200);
    // The first child was ended before the answer came.
    EXPECT_FALSE(process_with_marker_runs(first));
    ASSERT_TRUE(logs_come_to_hold(second + " pid"));
    EXPECT_NE(logs().find(first + " pid"), std::string::npos) << "the earlier child's lines stay";

    HttpRequest stop;
    stop.method = "POST";
    stop.target = "/stop";
    EXPECT_EQ(http(stop).body, "");
    EXPECT_FALSE(process_with_marker_runs(second));
}

TEST_F(ChildTest, StopOfTheServiceLeavesTheChildRunningAndThePortFree) {
    std::string marker = unique_marker("survivor");
    ASSERT_EQ(start(*service, "sleep:15:" + marker).status, 200);
    ASSERT_TRUE(logs_come_to_hold(marker + " pid"));

    EXPECT_EQ(service->stop(), 0);
    EXPECT_TRUE(process_with_marker_runs(marker)) << "the child lives on";

    // The child holds none of the service's sockets, so the listener's port is free again.
    ASSERT_EQ(service->start(), std::nullopt);
    HttpRequest ping;
    ping.target = "/ping";
    EXPECT_EQ(http(ping).body, "2024125");
    end_children(marker);
}

// The child's standard error outlives the service's end of the pipe: its writes then fail, and it
// goes on (no SIGPIPE ends it), whether the service was stopped or killed.
TEST_F(ChildTest, AChildWritingAllTheTimeOutlivesTheServiceStoppedOrKilled) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        if (killed && !service->process_alive()) {
            ASSERT_EQ(service->start(), std::nullopt);
        }
        std::string marker = unique_marker("chatter");
        ASSERT_EQ(start(*service, "chatter:20:" + marker).status, 200);
        ASSERT_TRUE(logs_come_to_hold(marker + " tick"));

        if (killed) {
            if (!service->kill_at_once()) GTEST_SKIP() << "no way to kill the service here";
        } else {
            EXPECT_EQ(service->stop(), 0);
        }
        // Dozens of writes into the broken pipe.
        const long before = writes_of(marker);
        for (int i = 0; i < 300 && writes_of(marker) < before + 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(writes_of(marker), before + 50);
        EXPECT_TRUE(process_with_marker_runs(marker)) << "the child lives on";
        end_children(marker);
    }
}

TEST_F(ChildTest, TheChildHoldsNoSocketOfTheService) {
    // An open client connection, so that the service holds one more socket than its listener.
    std::string marker = unique_marker("handles");
    ASSERT_EQ(start(*service, "handles:" + marker).status, 200);
    ASSERT_TRUE(logs_come_to_hold(marker + " held"));
    std::string text = logs();
    std::string line = text.substr(text.find(marker + " held"));
    line = line.substr(0, line.find('\n'));
    if (service->is_windows()) {
        // Sockets show as pipes; the one pipe it holds is its standard error. (Wine's own
        // handles of the process show as "other".)
        std::size_t pipes = 0;
        for (auto at = line.find(":pipe"); at != std::string::npos; at = line.find(":pipe", at + 1)) ++pipes;
        EXPECT_EQ(pipes, 1u) << line;
    } else {
        EXPECT_EQ(line.find(hex("socket:")), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace marrowfen::e2e
