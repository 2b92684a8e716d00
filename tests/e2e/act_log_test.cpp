// Who used the service, as the system log tells it: a start and a stop by a client of another
// user, a refused browser request, and a flood of starts, which leaves about 20 lines a second
// and the count of those left out. On Linux the lines are the service's standard error (the
// journal takes it under systemd); under Wine, the event log's reports on Wine's debug channel.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "service_under_test.hpp"
#include "test_text.hpp"

namespace marrowfen::e2e {
namespace {

// A path or argument as the line shows it: backslashes and quotes escaped.
std::string as_logged(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The reports of Wine's event log on its debug channel, as the texts the service reported.
std::vector<std::string> wine_reports(const std::string& debug_output) {
    std::vector<std::string> reports;
    std::istringstream lines(debug_output);
    const std::regex report(R"re(^[0-9a-f]+:(trace|warn|err):eventlog:ReportEventW L"(.*)"\r?$)re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, report)) continue;
        const std::string escaped = match[2];
        std::string text;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 1 < escaped.size()) {
                const char next = escaped[++i];
                text += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
            } else {
                text += escaped[i];
            }
        }
        reports.push_back(text);
    }
    return reports;
}

class ActLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = ServiceUnderTest::from_environment().release();
        if (service_->is_windows()) {
            // Wine's services inherit the debug channels and the standard error of the process that
            // started Wine's service manager: a new one is started here, by a process whose
            // standard error is a file and whose channels include the event log's.
            wine_log_ =
                std::filesystem::temp_directory_path() / ("marrowfen-eventlog-" + std::to_string(getpid()));
            run_command("wineserver -k; wineserver -w; wineserver -p");
            run_command(
                "{ WINEDEBUG=-all,trace+eventlog,warn+eventlog,err+eventlog wine sc query eventlog 2>" +
                shell_quote(wine_log_.string()) + "; }");
        }
        start_failure_ = service_->start();
    }
    static void TearDownTestSuite() {
        service_->stop();
        delete service_;
        service_ = nullptr;
        // Wine's service manager may still write there; its open file outlives the name.
        if (!wine_log_.empty()) std::filesystem::remove(wine_log_);
    }
    void SetUp() override { ASSERT_EQ(start_failure_, std::nullopt); }

    static std::vector<std::string> log_lines() {
        if (service_->is_windows()) {
            std::ifstream file(wine_log_, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            return wine_reports(text.str());
        }
        std::vector<std::string> lines;
        std::istringstream text(service_->standard_error());
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // Waits (generously) until a line matches; the line, or nothing.
    static std::optional<std::string> line_matching(const std::regex& pattern) {
        for (int i = 0; i < 300; ++i) {
            for (const std::string& line : log_lines())
                if (std::regex_match(line, pattern)) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    static std::string regex_escaped(const std::string& text) {
        static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
        return std::regex_replace(text, special, R"(\$&)");
    }

    // The child's pid, from the line the test child writes to the logs route.
    static std::optional<long> child_pid(const std::string& marker) {
        for (int i = 0; i < 300; ++i) {
            HttpRequest r;
            r.target = "/logs";
            const std::string logs = http(r).body;
            if (const auto at = logs.find(marker + " pid "); at != std::string::npos)
                return std::atol(logs.c_str() + at + marker.size() + 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    // What a client run printed: its pid on the first line.
    struct ClientRun {
        long pid = -1;
        std::string out;
    };

    static std::string start_body(const std::string& arg) {
        return "{\"path\":" + json_string(service_->test_child()) + ",\"arg\":" + json_string(arg) + "}";
    }

    // Linux: curl as the user nobody; Wine: the WinHTTP client. Each prints its pid first.
    static ClientRun client(const std::string& method, const std::string& target,
                            const std::string& body = {}, const std::string& header = {}) {
        std::string command;
        if (service_->is_windows()) {
            command = "wine " + shell_quote(wine_client()) + " request " + method + " " + target;
            if (!header.empty()) command += " --header " + shell_quote(header);
            if (!body.empty())
                command += " --header 'Content-Type: application/json' --body " + shell_quote(body);
        } else {
            command =
                "sh -c 'echo $$; exec \"$@\"' sh setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS "
                "-X " +
                method;
            if (!header.empty()) command += " -H " + shell_quote(header);
            if (!body.empty())
                command += " -H 'Content-Type: application/json' --data-binary " + shell_quote(body);
            command += " http://127.0.0.1:47890" + target;
        }
        const ProgramRun run = run_command(command);
        ClientRun result;
        result.out = run.out + run.err;
        if (service_->is_windows()) {
            if (const auto at = run.out.find("pid "); at != std::string::npos)
                result.pid = std::atol(run.out.c_str() + at + 4);
        } else {
            result.pid = std::atol(run.out.c_str());
        }
        return result;
    }

    // The WinHTTP client, copied where its path is short: Wine's debug channel shortens long texts.
    static std::string wine_client() {
        static const std::string path = [] {
            const std::filesystem::path prefix = env("WINEPREFIX");
            std::filesystem::copy_file(env("MARROWFEN_WINHTTP_CLIENT"), prefix / "drive_c" / "winhttp.exe",
                                       std::filesystem::copy_options::overwrite_existing);
            return (prefix / "drive_c" / "winhttp.exe").string();
        }();
        return path;
    }

    // How the line names the client `pid`: its user and its program.
    static std::string caller_pattern(long pid) {
        if (service_->is_windows()) {
            return "caller pid " + std::to_string(pid) +
                   R"(, user [^,]+\\\\[^,]+, program "C:\\\\winhttp\.exe")";
        }
        const passwd* nobody = getpwuid(65534);
        const std::string name = nobody != nullptr ? nobody->pw_name : "";
        const std::string curl =
            std::filesystem::canonical(
                run_command("command -v curl").out.substr(0, run_command("command -v curl").out.find('\n')))
                .string();
        return "caller pid " + std::to_string(pid) + ", user " + regex_escaped(name) +
               R"( \(uid 65534\), program ")" + regex_escaped(as_logged(curl)) + "\"";
    }

    static ServiceUnderTest* service_;
    static std::optional<std::string> start_failure_;
    static std::filesystem::path wine_log_;
};

ServiceUnderTest* ActLogTest::service_ = nullptr;
std::optional<std::string> ActLogTest::start_failure_;
std::filesystem::path ActLogTest::wine_log_;

TEST_F(ActLogTest, AStartAndAStopNameTheClientThatAskedAndTheChild) {
    const std::string marker = "marrowfen-act-" + std::to_string(getpid());
    const ClientRun started = client("POST", "/start", start_body("sleep:60:" + marker));
    ASSERT_GT(started.pid, 0) << started.out;
    const std::optional<long> child = child_pid(marker);
    ASSERT_TRUE(child.has_value()) << "the child never reported its pid";
    const std::string started_line = R"(started ")" + regex_escaped(as_logged(service_->test_child())) +
                                     R"(" with argument "sleep:60:)" + marker + R"(": child pid )" +
                                     std::to_string(*child) + "; " + caller_pattern(started.pid) +
                                     "; HTTP/1.1";
    EXPECT_TRUE(line_matching(std::regex(started_line)).has_value()) << "no line like " << started_line;

    const ClientRun stopped = client("POST", "/stop");
    ASSERT_GT(stopped.pid, 0) << stopped.out;
    const std::string ended = service_->is_windows() ? "exit code 1" : "killed by signal 9";
    const std::string stopped_line = "stopped child pid " + std::to_string(*child) + ", " + ended + "; " +
                                     caller_pattern(stopped.pid) + "; HTTP/1.1";
    EXPECT_TRUE(line_matching(std::regex(stopped_line)).has_value()) << "no line like " << stopped_line;

    // A stop that ends no child is no act: no line.
    const ClientRun idle = client("POST", "/stop");
    ASSERT_GT(idle.pid, 0) << idle.out;
    const ClientRun last = client("POST", "/start", R"({"path":"","arg":"after"})");
    ASSERT_TRUE(line_matching(std::regex(R"(start of "" with argument "after" failed: .*; caller pid )" +
                                         std::to_string(last.pid) + ", .*"))
                    .has_value());
    for (const std::string& line : log_lines())
        EXPECT_EQ(line.find("caller pid " + std::to_string(idle.pid) + ","), std::string::npos) << line;
}

TEST_F(ActLogTest, ARefusedBrowserRequestLeavesItsWarning) {
    const ClientRun refused = client("POST", "/stop", {}, "Origin: http://evil.example");
    ASSERT_GT(refused.pid, 0) << refused.out;
    EXPECT_NE(refused.out.find("Cross-origin request not allowed"), std::string::npos) << refused.out;
    const std::string line =
        R"(refused a browser's request "POST" "/stop": Cross-origin request not allowed, )"
        R"(Origin "http://evil\.example"; )" +
        caller_pattern(refused.pid) + "; HTTP/1.1";
    EXPECT_TRUE(line_matching(std::regex(line)).has_value()) << "no line like " << line;
}

TEST_F(ActLogTest, AThousandStartsLeaveAboutTwentyLinesASecondAndTheCountOfTheRest) {
    const std::string path = "/marrowfen-no-such-program-" + std::to_string(getpid());
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        HttpRequest r;
        r.method = "POST";
        r.target = "/start";
        r.headers = {"Content-Type: application/json"};
        r.body = "{\"path\":" + json_string(path) + ",\"arg\":\"" + std::to_string(i) + "\"}";
        ASSERT_EQ(http(r).status, 200);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The last second's count comes when that second ends.
    std::vector<std::string> lines;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
    for (int wait = 0; wait < 300 && written + left_out < 1000; ++wait) {
        lines = log_lines();
        written = 0;
        left_out = 0;
        bool flood = false;
        static const std::regex count(R"(left out ([0-9]+) lines of starts, stops and refused requests: .*)");
        for (const std::string& line : lines) {
            if (line.find(as_logged(path)) != std::string::npos) {
                flood = true;
                ++written;
            }
            std::smatch match;
            if (flood && std::regex_match(line, match, count)) left_out += std::stoull(match[1]);
        }
        if (written + left_out < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(written + left_out, 1000U)
        << written << " lines written, " << left_out << " counted as left out";
    EXPECT_GT(left_out, 0U);
    EXPECT_LE(static_cast<double>(written), 20.0 * (seconds + 1.0))
        << written << " lines in " << seconds << " s";
}

}  // namespace
}  // namespace marrowfen::e2e
