// The one argument reaches the child unchanged, as the child's own C runtime parses its
// argument vector (on Windows from the command line the launch built).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// The argument vector from a test child's "argv <count> =<hex>..." line.
std::vector<std::string> parse_argv(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    words >> word >> word;
    std::vector<std::string> args;
    while (words >> word) args.push_back(unhex(word.substr(1)));
    return args;
}

std::vector<std::string> argv_seen_by_child(const std::string& path, const std::string& arg) {
    const RingCursor cursor;
    EXPECT_EQ(start_failure(path, arg), std::nullopt);
    const std::optional<std::string> line = cursor.wait_for_prefix("argv ");
    stop_child();
    return line ? parse_argv(*line) : std::vector<std::string>{};
}

TEST(ChildArgument, ReachesTheChildUnchanged) {
    const std::vector<std::string> hard_cases{
        "",
        "plain",
        "two words",
        "  surrounded by spaces  ",
        "tab\tinside",
        "\t",
        "\"",
        "\"\"",
        "say \"hi\" there",
        "ends with quote\"",
        "x\\y",
        "trailing backslash\\",
        "trailing\\\\",
        "\\\\server\\share\\",
        "one backslash before quote\\\"",
        "three\\\\\\\"quote",
        "\\\"",
        "a\\\\b\\\\\\\"c d\\\\",
        "unicode \xC3\xBC \xE2\x82\xAC \xF0\x9D\x84\x9E",
        "%PATH% !x! ^& | < > ( ) ; , =",
        "$HOME `id` 'single' * ?",
        "line\nbreak and\rreturn",
    };
    for (const std::string& arg : hard_cases) {
        SCOPED_TRACE(hex(arg));
        EXPECT_EQ(argv_seen_by_child(TEST_CHILD, arg), (std::vector<std::string>{TEST_CHILD, arg}));
    }
}

// A bare name is found in the directory of the running executable, which holds the test child.
TEST(ChildArgument, BareNameIsFoundBesideTheExecutable) {
    const std::vector<std::string> argv = argv_seen_by_child("test_child", "found");
    EXPECT_EQ(argv, (std::vector<std::string>{"test_child", "found"}));
}

}  // namespace
}  // namespace marrowfen::hub
