// Batch scripts run through the command interpreter, with the argument quoted for it and its
// percent signs kept from expansion.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// A script in a fresh directory that hands its first argument on to the test child, which
// reports it as its C runtime parsed it. (The interpreter's own echo would write it in the
// console code page.)
class BatchScript : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() / unique_marker("marrowfen-batch");
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string write_script(const std::string& file_name) {
        const std::filesystem::path script = directory_ / file_name;
        std::ofstream(script, std::ios::binary)
            << "@echo off\r\nset MARROWFEN_PROBE=script\r\n\""
            << std::filesystem::absolute(TEST_CHILD).make_preferred().string() << "\" %1\r\n";
        return script.string();
    }

    // The argument the script handed on, given `arg`.
    std::optional<std::string> received(const std::string& script, const std::string& arg) {
        const RingCursor cursor;
        EXPECT_EQ(start_failure(script, arg), std::nullopt);
        const std::optional<std::string> line = cursor.wait_for_prefix("argv ");
        stop_child();
        if (!line) return std::nullopt;
        std::istringstream words(*line);
        std::string count;
        std::string program;
        std::string first;
        words >> count >> count >> program >> first;
        if (count != "2") return "argument count " + count;
        return unhex(first.substr(1));
    }

    std::filesystem::path directory_;
};

TEST_F(BatchScript, ReceivesTheArgument) {
    const std::string script = write_script("hand-on.cmd");
    const std::vector<std::string> cases{
        "plain",
        "two words",
        "",
        "unicode \xC3\xBC \xE2\x82\xAC \xF0\x9D\x84\x9E",
        "special & | < > ^ ( ) , ; =",
    };
    for (const std::string& arg : cases) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(received(script, arg), arg);
    }
}

// Expanded on the way, the probe would show the service's value. Wine's cmd expands a parameter's
// text once more where the script uses it (Windows' cmd does not), so there the script's own value
// shows instead.
TEST_F(BatchScript, PercentSignsReachTheScriptUnexpanded) {
    const std::string script = write_script("percent.cmd");
    ASSERT_TRUE(SetEnvironmentVariableW(L"MARROWFEN_PROBE", L"service"));
    const std::optional<std::string> seen = received(script, "a %MARROWFEN_PROBE% b");
    SetEnvironmentVariableW(L"MARROWFEN_PROBE", nullptr);
    EXPECT_TRUE(seen == "a %MARROWFEN_PROBE% b" || seen == "a script b") << seen.value_or("(none)");
}

TEST_F(BatchScript, ExtensionIsRecognisedInAnyCase) {
    const std::string script = write_script("UPPER.BAT");
    EXPECT_EQ(received(script, "upper case"), "upper case");
}

TEST_F(BatchScript, LineBreaksInTheArgumentAreRefused) {
    const std::string script = write_script("refuses.cmd");
    for (const std::string& arg : {std::string("a\nb"), std::string("a\rb")}) {
        const RingCursor cursor;
        EXPECT_EQ(start_failure(script, arg), "batch file arguments are invalid");
        EXPECT_EQ(cursor.lines(), std::vector<std::string>{"batch file arguments are invalid"});
    }
}

}  // namespace
}  // namespace marrowfen::hub
