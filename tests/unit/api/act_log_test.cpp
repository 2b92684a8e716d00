// The act lines: what they say of a request and its caller, how their text is bounded, and how
// many of them a busy second lets through.
#include "service/hub/api/act_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "service/hub/api/router.hpp"

namespace marrowfen::hub {
namespace {

using namespace std::chrono_literals;

class CapturedLines final : public ActLineWriter {
public:
    explicit CapturedLines(std::vector<ActLine>& lines) : lines_(lines) {}
    void write(const ActLine& line) override { lines_.push_back(line); }

private:
    std::vector<ActLine>& lines_;
};

TEST(ActLogText, QuotesEscapesAndCuts) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/tool", 512, "\"/usr/bin/tool\""},
        {"", 512, "\"\""},
        {"a\nb\rc\td", 512, "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1b[31m\x7f", 7), 512, "\"\\x01\\x1b[31m\\x7f\""},
        {"say \"hi\" \\ bye", 512, "\"say \\\"hi\\\" \\\\ bye\""},
        {std::string(600, 'x'), 512, "\"" + std::string(512, 'x') + "...\" (cut, 600 bytes)"},
        // A cut never splits a UTF-8 sequence: "é" is two bytes, the limit falls between them.
        {"ab\xc3\xa9z", 3, "\"ab...\" (cut, 5 bytes)"},
        {"ab\xc3\xa9", 4, "\"ab\xc3\xa9\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_for_log(c.text, c.limit), c.expected) << c.text;
}

TEST(ActLogText, SaysWhatIsKnownOfTheCaller) {
    struct Case {
        Caller caller;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Caller{}, "caller unknown"},
        {Caller{.pid = 42, .uid = 1000, .user = "ann", .program = "/usr/bin/curl"},
         "caller pid 42, user ann (uid 1000), program \"/usr/bin/curl\""},
        // Another user's process without the right to see its descriptors: the uid, no pid.
        {Caller{.pid = std::nullopt, .uid = 65534, .user = "nobody", .program = ""},
         "caller pid unknown, user nobody (uid 65534), program unknown"},
        {Caller{.pid = 7, .uid = 4242, .user = "", .program = ""},
         "caller pid 7, user uid 4242, program unknown"},
        {Caller{.pid = 9, .uid = std::nullopt, .user = "HOST\\ann", .program = "C:\\a.exe"},
         "caller pid 9, user HOST\\\\ann, program \"C:\\\\a.exe\""},
        {Caller{.pid = 9, .uid = std::nullopt, .user = "", .program = ""},
         "caller pid 9, user unknown, program unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(caller_text(c.caller), c.expected);
}

TEST(ActLogText, SaysHowAChildEnded) {
    EXPECT_EQ(exit_text(ChildExit{.code = 1, .signal = std::nullopt}), "exit code 1");
    EXPECT_EQ(exit_text(ChildExit{.code = std::nullopt, .signal = 9}), "killed by signal 9");
    EXPECT_EQ(exit_text(ChildExit{}), "exit unknown");
}

TEST(ActLineRateTest, LetsTwentyThroughASecondAndCountsTheRest) {
    ActLineRate rate;
    const auto start = ActLineRate::Clock::time_point{} + 100s;
    std::size_t written = 0;
    for (int i = 0; i < 1000; ++i) {
        const ActLineRate::Admission admission = rate.admit(start + i * 900us);
        EXPECT_EQ(admission.left_out_before, 0U);
        if (admission.write) ++written;
    }
    EXPECT_EQ(written, ACT_LINES_PER_SECOND);
    EXPECT_EQ(rate.take_left_out(start + 999ms), 0U) << "the second has not ended";
    // The next line after the second tells how many were left out, once.
    const ActLineRate::Admission next = rate.admit(start + 1s);
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.left_out_before, 980U);
    EXPECT_EQ(rate.take_left_out(start + 3s), 0U);
}

TEST(ActLineRateTest, TheEndOfABusySecondGivesItsCount) {
    ActLineRate rate;
    const auto start = ActLineRate::Clock::time_point{} + 5s;
    for (int i = 0; i < 25; ++i) rate.admit(start);
    EXPECT_EQ(rate.second_ends(), start + 1s);
    EXPECT_EQ(rate.take_left_out(start + 1s), 5U);
    EXPECT_EQ(rate.admit(start + 1s).left_out_before, 0U) << "counted once only";
}

TEST(ActLogTest, ABusySecondEndsWithTheCountOfLinesLeftOut) {
    boost::asio::io_context timers;
    std::vector<ActLine> lines;
    auto log = std::make_shared<ActLog>(std::make_unique<CapturedLines>(lines), timers.get_executor());
    for (std::uint32_t pid = 1; pid <= 100; ++pid) {
        log->stopped(EndedChild{.pid = pid, .exit = ChildExit{.code = 1, .signal = std::nullopt}},
                     ActSource{.caller = nullptr, .protocol = "HTTP/2"});
    }
    timers.run();  // until the wait for the second's end has written its count
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines.front().kind, ActKind::child_stopped);
    EXPECT_EQ(lines.front().text, "stopped child pid 1, exit code 1; caller unknown; HTTP/2");
    const ActLine& last = lines.back();
    ASSERT_EQ(last.kind, ActKind::lines_left_out);
    const std::size_t written = lines.size() - 1;
    EXPECT_LE(written, 100U);
    EXPECT_EQ(last.text, "left out " + std::to_string(100 - written) +
                             " lines of starts, stops and refused requests: more than 20 came in one second");
}

TEST(ActLogTest, AStartLineNamesTheProgramTheArgumentAndTheOutcome) {
    std::vector<ActLine> lines;
    boost::asio::io_context timers;
    ActLog log(std::make_unique<CapturedLines>(lines), timers.get_executor());
    const ActSource source{.caller = nullptr, .protocol = "HTTP/1.0"};
    log.started("/bin/tool", "--x",
                EndedChild{.pid = 3, .exit = ChildExit{.code = std::nullopt, .signal = 9}}, std::uint32_t{77},
                source);
    log.started("/no/such", "", std::nullopt,
                Result<std::uint32_t, std::string>(in_place_error, "program not found"), source);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].text,
              "started \"/bin/tool\" with argument \"--x\": child pid 77 (ended child pid 3 first, killed by "
              "signal "
              "9); caller unknown; HTTP/1.0");
    EXPECT_EQ(
        lines[1].text,
        "start of \"/no/such\" with argument \"\" failed: \"program not found\"; caller unknown; HTTP/1.0");
    auto field = [](const ActLine& line, std::string_view name) {
        for (const auto& [key, value] : line.fields)
            if (key == name) return value;
        return std::string("(none)");
    };
    EXPECT_EQ(field(lines[0], "CHILD_PID"), "77");
    EXPECT_EQ(field(lines[1], "LAUNCH_ERROR"), "\"program not found\"");
    for (const ActLine& line : lines) {
        EXPECT_EQ(line.kind, ActKind::child_started);
        EXPECT_EQ(field(line, "PROTOCOL"), "HTTP/1.0");
    }
}

TEST(ActLogTest, ARefusedBrowserRequestLeavesItsWarningThroughTheRoutes) {
    std::vector<ActLine> lines;
    boost::asio::io_context timers;
    auto log = std::make_shared<ActLog>(std::make_unique<CapturedLines>(lines), timers.get_executor());
    RequestHead origin;
    origin.method = "POST";
    origin.target = "/start";
    origin.host = "127.0.0.1:47890";
    origin.origin = "http://evil.example\n";
    RequestHead foreign_host;
    foreign_host.method = "GET";
    foreign_host.target = "/ping";
    foreign_host.host = "evil.example";
    RequestHead native;
    native.method = "POST";
    native.target = "/stop";
    native.host = "127.0.0.1";
    const RouteStep refused = route_request(origin, log);
    ASSERT_TRUE(std::holds_alternative<Response>(refused));
    EXPECT_EQ(std::get<Response>(refused).status, 403U);
    route_request(foreign_host, log);
    route_request(native, log);  // a stop: blocking work, which the test does not run
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].kind, ActKind::browser_refused);
    EXPECT_EQ(lines[0].text,
              "refused a browser's request \"POST\" \"/start\": Cross-origin request not allowed, Origin "
              "\"http://evil.example\\n\"; caller unknown; HTTP/1.1");
    EXPECT_EQ(
        lines[1].text,
        "refused a browser's request \"GET\" \"/ping\": Host not allowed, Host \"evil.example\"; caller "
        "unknown; HTTP/1.1");
}

TEST(ActLogTest, EachKindHasItsOwnJournalMessageId) {
    const std::vector<ActKind> kinds = {ActKind::child_started, ActKind::child_stopped,
                                        ActKind::browser_refused, ActKind::lines_left_out};
    std::vector<std::string_view> ids;
    for (ActKind kind : kinds) {
        const std::string_view id = journal_message_id(kind);
        EXPECT_EQ(id.size(), 32U);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
        for (std::string_view seen : ids) EXPECT_NE(seen, id);
        ids.push_back(id);
    }
}

}  // namespace
}  // namespace marrowfen::hub
