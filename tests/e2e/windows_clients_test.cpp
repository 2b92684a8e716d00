// The Windows client stacks that programs calling this service use, WinHTTP and WinINet, as real
// clients of the exe under Wine's service manager: every route, each kind of refusal, 50
// requests at once and a client that hangs up in the middle of a start. Registered for the Wine
// run only: the clients are Windows programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "service_under_test.hpp"
#include "test_text.hpp"

namespace marrowfen::e2e {
namespace {

struct ClientAnswer {
    long status = 0;
    std::string content_type;
    std::string body;
    std::string printed;
};

ClientAnswer parse_answer(const std::string& printed) {
    ClientAnswer answer;
    answer.printed = printed;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("status ", 0) == 0) answer.status = std::atol(line.c_str() + 7);
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.rfind("header content-type: ", 0) == 0) answer.content_type = line.substr(21);
        if (line.rfind("body ", 0) == 0) {
            answer.body = printed.substr(printed.find("\nbody ") + 6);
            while (!answer.body.empty() && (answer.body.back() == '\n' || answer.body.back() == '\r'))
                answer.body.pop_back();
            break;
        }
    }
    return answer;
}

class WindowsClients : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        service_ = ServiceUnderTest::from_environment().release();
        start_failure_ = service_->start();
    }
    static void TearDownTestSuite() {
        service_->stop();
        delete service_;
        service_ = nullptr;
    }

protected:
    void SetUp() override { ASSERT_EQ(start_failure_, std::nullopt); }

    static std::string run_client(const std::string& client, const std::string& arguments) {
        const ProgramRun run = run_command("wine " + shell_quote(client) + " " + arguments + " </dev/null");
        return run.out;
    }

    static ClientAnswer request(const std::string& client, const std::string& method,
                                const std::string& target, const std::vector<std::string>& headers = {},
                                const std::string* body = nullptr) {
        std::string arguments = "request " + method + " " + shell_quote(target);
        for (const std::string& header : headers) arguments += " --header " + shell_quote(header);
        if (body != nullptr) arguments += " --body " + shell_quote(*body);
        return parse_answer(run_client(client, arguments));
    }

    static ServiceUnderTest* service_;
    static std::optional<std::string> start_failure_;
};

ServiceUnderTest* WindowsClients::service_ = nullptr;
std::optional<std::string> WindowsClients::start_failure_;

constexpr const char* TEXT_UTF8 = "text/plain; charset=utf-8";

class EveryRouteAndRefusal final : public WindowsClients {
public:
    explicit EveryRouteAndRefusal(std::string client) : client_(std::move(client)) {}

    void TestBody() override {
        const std::string start_child =
            "{\"path\":" + json_string(service_->test_child()) + ",\"arg\":\"sleep:60:marrowfen-clients\"}";
        const std::string no_file_name = R"({"path":"","arg":""})";
        const std::string not_a_string = R"({"path":1})";
        const std::string plain = "x";
        const std::string json = "Content-Type: application/json";
        struct Case {
            const char* label;
            const char* method;
            const char* target;
            std::vector<std::string> headers;
            const std::string* body;
            long status;
            const char* content_type;
            std::string answer;
        };
        const std::vector<Case> cases = {
            {"ping", "GET", "/ping", {}, nullptr, 200, TEXT_UTF8, "2024125"},
            {"start", "POST", "/start", {json}, &start_child, 200, TEXT_UTF8, ""},
            {"logs", "GET", "/logs", {}, nullptr, 200, "text/plain", "marrowfen-clients pid "},
            {"stop", "POST", "/stop", {}, nullptr, 200, TEXT_UTF8, ""},
            {"failed start",
             "POST",
             "/start",
             {json},
             &no_file_name,
             200,
             TEXT_UTF8,
             "program path has no file name"},
            {"405", "PUT", "/ping", {}, nullptr, 405, TEXT_UTF8, "HTTP method not allowed"},
            {"400",
             "POST",
             "/start",
             {json},
             &not_a_string,
             400,
             TEXT_UTF8,
             "Request body deserialize error: invalid type: integer `1`, expected a string at line 1 column "
             "9"},
            {"415",
             "POST",
             "/start",
             {"Content-Type: text/plain"},
             &plain,
             415,
             TEXT_UTF8,
             "The request's content-type is not supported"},
            {"browser Origin",
             "POST",
             "/stop",
             {"Origin: http://evil.example"},
             nullptr,
             403,
             TEXT_UTF8,
             "Cross-origin request not allowed"},
            {"foreign Host",
             "GET",
             "/ping",
             {"Host: evil.example"},
             nullptr,
             403,
             TEXT_UTF8,
             "Host not allowed"},
        };
        for (const Case& c : cases) {
            const ClientAnswer answer = request(client_, c.method, c.target, c.headers, c.body);
            EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.printed;
            EXPECT_EQ(answer.content_type, c.content_type) << c.label << ": " << answer.printed;
            if (std::string(c.label) == "logs") {
                EXPECT_NE(answer.body.find(c.answer), std::string::npos) << c.label << ": " << answer.printed;
            } else {
                EXPECT_EQ(answer.body, c.answer) << c.label << ": " << answer.printed;
            }
        }
    }

private:
    std::string client_;
};

class FiftyAtOnce final : public WindowsClients {
public:
    explicit FiftyAtOnce(std::string client) : client_(std::move(client)) {}
    void TestBody() override {
        const std::string printed = run_client(client_, "concurrent 50");
        EXPECT_NE(printed.find("answered 50"), std::string::npos) << printed;
    }

private:
    std::string client_;
};

class HangUpMidStart final : public WindowsClients {
public:
    explicit HangUpMidStart(std::string client) : client_(std::move(client)) {}
    void TestBody() override {
        const std::string before = request(client_, "GET", "/logs").body;
        const std::string printed = run_client(client_, "hang-up-start");
        ASSERT_NE(printed.find("hung up"), std::string::npos) << printed;
        // The start never had its whole body: nothing was launched or logged, and the service serves on.
        const ClientAnswer ping = request(client_, "GET", "/ping");
        EXPECT_EQ(ping.status, 200) << ping.printed;
        EXPECT_EQ(ping.body, "2024125");
        EXPECT_EQ(request(client_, "GET", "/logs").body, before);
    }

private:
    std::string client_;
};

// Registered before RUN_ALL_TESTS, and only for the Wine run.
const bool registered = [] {
    const char* target = std::getenv("MARROWFEN_E2E_TARGET");
    if (target == nullptr || std::string(target) != "wine") return false;
    for (const char* stack : {"WinHTTP", "WinINet"}) {
        const char* variable =
            std::string(stack) == "WinHTTP" ? "MARROWFEN_WINHTTP_CLIENT" : "MARROWFEN_WININET_CLIENT";
        const char* found = std::getenv(variable);
        const std::string client = found == nullptr ? std::string() : std::string(found);
        ::testing::RegisterTest("WindowsClients", (std::string(stack) + "EveryRouteAndRefusal").c_str(),
                                nullptr, nullptr, __FILE__, __LINE__,
                                [client]() -> WindowsClients* { return new EveryRouteAndRefusal(client); });
        ::testing::RegisterTest("WindowsClients", (std::string(stack) + "FiftyAtOnce").c_str(), nullptr,
                                nullptr, __FILE__, __LINE__,
                                [client]() -> WindowsClients* { return new FiftyAtOnce(client); });
        ::testing::RegisterTest("WindowsClients", (std::string(stack) + "HangUpMidStart").c_str(), nullptr,
                                nullptr, __FILE__, __LINE__,
                                [client]() -> WindowsClients* { return new HangUpMidStart(client); });
    }
    return true;
}();

}  // namespace
}  // namespace marrowfen::e2e
