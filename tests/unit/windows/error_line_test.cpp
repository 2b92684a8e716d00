/*
 * Pins the exact text of a rendered error line, including its final newline, and the escaping of
 * quoted messages.
 */
#include "service/windows/error_line.hpp"

#include <gtest/gtest.h>

namespace marrowfen::windows {
namespace {

TEST(ErrorLineTest, NamesTheStepCodeCategoryAndQuotedMessage) {
    EXPECT_EQ(render_error_line("StartServiceCtrlDispatcherW", 1063, "uncategorized",
                                "The service process could not connect to the service controller."),
              "Error: StartServiceCtrlDispatcherW failed: code 1063, category uncategorized, message \"The "
              "service process could not connect to the service controller.\"\n");
}

TEST(ErrorLineTest, EscapesWhatWouldBreakTheQuotesOrTheLine) {
    const struct {
        const char* message;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"tab\there", "tab\\there"},
        {"line\r\nnext", "line\\r\\nnext"},
        {"bell\x07", "bell\\u{7}"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_quoted(c.message), c.quoted) << c.message;
}

}  // namespace
}  // namespace marrowfen::windows
