/*
 * Checks the text of command lines built for ordinary programs and for batch scripts, and which
 * paths count as scripts. Results and errors are flattened into one string, so a table can expect
 * either. For ordinary programs the line is also split again by a model of the C runtime's parser,
 * and the argument must come back unchanged, first for chosen hard cases and then for every short
 * combination of the special characters.
 */
#include "service/hub/child/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace marrowfen::hub {
namespace {

// The "error: " prefix keeps a failure from passing as a command line with the same text.
std::string text_of(const Result<std::string, LaunchError>& outcome) {
    if (!outcome) return "error: " + outcome.error().text;
    return *outcome;
}

// How the Microsoft C runtime splits a command line into argv (the rules since 2008): the
// program name ends at the next quote when it starts with one, with no escapes; then arguments
// are separated by spaces and tabs outside quotes, 2n backslashes before a quote give n and the
// quote toggles quoting, 2n+1 give n and a literal quote, "" inside quotes is a literal quote,
// and other backslashes are literal.
std::vector<std::string> parse_like_msvcrt(std::string_view line) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    std::string program;
    if (!line.empty() && line[0] == '"') {
        // Backslashes are copied as they are, so in "C:\dir\" the last one does not escape the
        // closing quote.
        for (i = 1; i < line.size() && line[i] != '"'; ++i) program += line[i];
        if (i < line.size()) ++i;
    } else {
        for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) program += line[i];
    }
    argv.push_back(program);

    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Checked after skipping blanks, so trailing blanks add no argument. An empty argument
        // written as "" still gets past here and is pushed as an empty string.
        if (i == line.size()) break;
        std::string arg;
        bool in_quotes = false;
        while (i < line.size()) {
            // The run of backslashes is counted before anything is written, because its meaning
            // depends on whether a quote follows.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // For five backslashes and a quote, 5 / 2 = 2 backslashes are written, and the odd
                // one left over makes the quote literal.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                    ++i;
                } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
                    // Quoting stays on after a doubled quote, so "a""b" reads as a"b in one
                    // argument.
                    arg += '"';
                    i += 2;
                } else {
                    in_quotes = !in_quotes;
                    ++i;
                }
                continue;
            }
            arg.append(backslashes, '\\');
            if (i == line.size()) break;
            // The blank is left unread for the outer loop to skip. Inside quotes it falls through
            // and becomes part of the argument.
            if (!in_quotes && (line[i] == ' ' || line[i] == '\t')) break;
            arg += line[i++];
        }
        argv.push_back(arg);
    }
    return argv;
}

TEST(OrdinaryCommandLine, WritesTheExamples) {
    const struct {
        std::string arg;
        std::string expected;
    } cases[] = {
        {"a b", R"("C:\t\p.exe" "a b")"},
        {"", R"("C:\t\p.exe" "")"},
        {R"(x\y)", R"("C:\t\p.exe" x\y)"},
        {"\"", R"("C:\t\p.exe" \")"},
        {"plain", R"("C:\t\p.exe" plain)"},
        {"tab\there", "\"C:\\t\\p.exe\" \"tab\there\""},
        {R"(a\)", R"("C:\t\p.exe" a\)"},
        {R"(a b\)", R"("C:\t\p.exe" "a b\\")"},
        {R"(a\\"b)", R"("C:\t\p.exe" a\\\\\"b)"},
        {R"(\\ "x)", R"("C:\t\p.exe" "\\ \"x")"},
        {"\xc3\xbc \xe2\x9c\x93", "\"C:\\t\\p.exe\" \"\xc3\xbc \xe2\x9c\x93\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(ordinary_command_line(R"(C:\t\p.exe)", c.arg)), c.expected) << c.arg;
}

// The path is put in quotes without doubling its last backslash, as the program name is read
// without escapes.
TEST(OrdinaryCommandLine, KeepsThePathAsReceived) {
    EXPECT_EQ(text_of(ordinary_command_line("my tool", "x")), R"("my tool" x)");
    EXPECT_EQ(text_of(ordinary_command_line(R"(C:\dir\)", "x")), R"("C:\dir\" x)");
}

TEST(OrdinaryCommandLine, RefusesNul) {
    EXPECT_EQ(text_of(ordinary_command_line("p", std::string("a\0b", 3))),
              "error: nul byte found in provided data");
}

// Compares the whole argument vector, so an argument that splits in two fails as well as one that
// changes.
void expect_round_trip(const std::string& arg) {
    const auto line = ordinary_command_line(R"(C:\Program Files\p.exe)", arg);
    ASSERT_TRUE(line.has_value()) << arg;
    const auto argv = parse_like_msvcrt(*line);
    const std::vector<std::string> expected = {R"(C:\Program Files\p.exe)", arg};
    ASSERT_EQ(argv, expected) << "command line: " << *line;
}

TEST(OrdinaryCommandLine, ChildRuntimeRecoversHardArguments) {
    // clang-format off
    const std::string hard[] = {
        "", " ", "\t", "  ", "\"", "\"\"", "\\", "\\\\", "\\\"", "a\\", "a b\\", "a b\\\\",
        "\\\\\\\" x", "x\\y z", "a\"b c", "\"a b\"", "\\\\server\\share\\dir\\", "C:\\Program Files\\",
        "-flag=\"v 1\"", "ends in quote\"", "\xc3\xbc\xe2\x9c\x93 \xf0\x9f\x98\x80", "%PATH%", "^&|<>()",
    };
    // clang-format on
    for (const auto& arg : hard) expect_round_trip(arg);
}

// Five characters in lengths 0 to 6 make 1 + 5 + 25 + 125 + 625 + 3125 + 15625 = 19531 arguments.
TEST(OrdinaryCommandLine, ChildRuntimeRecoversEveryShortArgument) {
    // Every argument of up to six characters over the characters the rules look at.
    const std::string alphabet = "a \t\"\\";
    // Holds all arguments of the current length, and each pass extends them by one character to
    // form the next level.
    std::vector<std::string> level = {""};
    for (int length = 0; length <= 6; ++length) {
        std::vector<std::string> next;
        for (const auto& arg : level) {
            expect_round_trip(arg);
            // An assertion in the helper leaves only the helper, so without this check one broken
            // rule could print thousands of failures.
            if (HasFatalFailure()) return;
            for (const char c : alphabet) next.push_back(arg + c);
        }
        level = std::move(next);
    }
}

TEST(BatchCommandLine, WritesTheExamples) {
    // The quote before the script path opens an outer pair that stays open here. Each expected
    // tail therefore ends with one more quote than the argument itself needs.
    const std::string prefix = R"(cmd.exe /e:ON /v:OFF /d /c ""C:\s\run.cmd" )";
    // Each percent sign becomes %%cd:~,%, where %cd:~,% expands to nothing and leaves a single
    // percent sign. A quote is doubled and backslashes before it are doubled too, so a\"b turns
    // into "a\\""b". A trailing backslash forces quotes, unlike one in the middle.
    const struct {
        std::string arg;
        std::string expected_tail;
    } cases[] = {
        {"hello", "hello\""},
        {"", "\"\"\""},
        {"a b", "\"a b\"\""},
        {R"(C:\x\y.txt)", R"(C:\x\y.txt")"},
        {"#$*+-./:?@\\_09azAZ", "#$*+-./:?@\\_09azAZ\""},
        {"100%", "\"100%%cd:~,%\"\""},
        {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\"\""},
        {"a\"b", "\"a\"\"b\"\""},
        {R"(a\"b)", "\"a\\\\\"\"b\"\""},
        {R"(dir\)", "\"dir\\\\\"\""},
        {R"(a\\b)", R"(a\\b")"},
        {"a&b", "\"a&b\"\""},
        {"^", "\"^\"\""},
        {"tab\t", "\"tab\t\"\""},
        {"\xc3\xbc\xe2\x9c\x93", "\xc3\xbc\xe2\x9c\x93\""},  // letters beyond ASCII need no quotes
        {"a\xc2\x85z", "\"a\xc2\x85z\"\""},                  // C1 control NEL
        {"\xc2\xa0", "\xc2\xa0\""},                          // U+00A0 is no control
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(batch_command_line(R"(C:\s\run.cmd)", c.arg)), prefix + c.expected_tail) << c.arg;
    }
}

// Several rows break two rules to fix their order: a bad script name is reported before a bad
// argument, and a line break before a NUL.
TEST(BatchCommandLine, Refusals) {
    const std::string bad_name = "error: Windows file names may not contain `\"` or end with `\\`";
    const std::string invalid = "error: batch file arguments are invalid";
    const std::string nul = "error: nul byte found in provided data";
    const struct {
        std::string script;
        std::string arg;
        std::string expected;
    } cases[] = {
        {R"(C:\s\"run.cmd)", "x", bad_name},
        {R"(C:\s\)", "x", bad_name},
        {R"(C:\s\)", "\n", bad_name},
        {R"(C:\s\run.cmd)", "a\nb", invalid},
        {R"(C:\s\run.cmd)", "a\rb", invalid},
        {R"(C:\s\run.cmd)", std::string("\0\n", 2), invalid},
        {R"(C:\s\run.cmd)", std::string("a\0b", 3), nul},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(batch_command_line(c.script, c.arg)), c.expected) << c.script;
}

// Only the ending with its dot decides, so ".cmd" alone counts, "runbat" does not, and in
// "run.cmd.exe" the last extension wins.
TEST(IsBatchScript, MatchesBatAndCmdInAnyCase) {
    const struct {
        const char* path;
        bool batch;
    } cases[] = {
        {R"(C:\s\run.bat)", true},
        {R"(C:\s\run.CMD)", true},
        {R"(C:\s\run.Bat)", true},
        {R"(\\?\C:\s\run.cmd)", true},
        {R"(C:\s\run.cmd.exe)", false},
        {R"(C:\s\run.exe)", false},
        {R"(C:\s\runbat)", false},
        {"bat", false},
        {".cmd", true},
        {R"(C:\s\run.cm)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_batch_script(c.path), c.batch) << c.path;
}

}  // namespace
}  // namespace marrowfen::hub
