/*
 * Feeds byte strings to LineSplitter in pieces of various sizes and compares the lines its
 * callback receives with the expected ones. Three tests are tables of Case values, which
 * expect_lines runs through split in three different chunkings that must all agree. Another drives
 * the splitter directly to see how much comes out before the input ends. The last compares it on a
 * long pseudo-random input with reference_lines, which applies the same rules to the whole input
 * at once. Each run ends with finish, which delivers a last line that has no LF.
 */
#include "service/hub/child/line_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/platform/utf.hpp"

namespace marrowfen::hub {
namespace {

using Lines = std::vector<std::string>;
constexpr std::size_t MAX = LineSplitter::MAX_LINE_BYTES;
// Takes three bytes, so each single bad byte that is replaced makes the text two bytes longer.
const std::string R(REPLACEMENT_CHARACTER_UTF8);

// Feeds `bytes` in pieces of the given sizes (cycled), then finishes.
Lines split(std::string_view bytes, const std::vector<std::size_t>& chunk_sizes) {
    Lines lines;
    LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
    // The sizes are used in turn: 7 bytes with {2, 3, 5} are fed as 2, 3 and 2. The list must not
    // be empty, and a list of zeros would never end.
    for (std::size_t i = 0; !bytes.empty(); ++i) {
        const std::size_t size = std::min(chunk_sizes[i % chunk_sizes.size()], bytes.size());
        splitter.feed(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    splitter.finish();
    return lines;
}

// One more than the length, so min() picks the whole input as a single feed. Empty input is not
// fed at all, just finished.
Lines split_whole(std::string_view bytes) { return split(bytes, {bytes.size() + 1}); }
Lines split_bytewise(std::string_view bytes) { return split(bytes, {1}); }

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

const std::string X_MAX(MAX, 'x');

struct Case {
    const char* name;
    std::string input;
    Lines expected;
};

// Single bytes put a feed boundary at every place in the input, and the uneven sizes vary where a
// CR LF or a character is cut. The result must not depend on it.
void expect_lines(const Case& c) {
    EXPECT_EQ(split_whole(c.input), c.expected) << c.name << " (one feed)";
    EXPECT_EQ(split_bytewise(c.input), c.expected) << c.name << " (byte by byte)";
    EXPECT_EQ(split(c.input, {2, 3, 5}), c.expected) << c.name << " (small chunks)";
}

TEST(LineSplitter, EndsLinesAtLfAndDropsOneCrBeforeIt) {
    // A CR is dropped only when an LF comes right after it, so one at the end of a feed cannot be
    // judged until the next byte or finish. A final LF ends its line and starts no empty one:
    // "one\n" gives one line.
    const Case cases[] = {
        {"nothing", "", {}},
        {"lf", "one\n", {"one"}},
        {"cr lf", "one\r\ntwo\n", {"one", "two"}},
        {"lone cr stays", "a\rb\n", {"a\rb"}},
        {"cr cr lf loses one cr", "a\r\r\n", {"a\r"}},
        {"no final lf", "one\ntail", {"one", "tail"}},
        {"cr at the very end stays", "tail\r", {"tail\r"}},
        {"only cr", "\r", {"\r"}},
        {"crs inside stay", "a\r\rb", {"a\r\rb"}},
        {"empty line", "\n", {""}},
        {"empty line from cr lf", "\r\n", {""}},
        {"empty line between lines", "a\n\nb\n", {"a", "", "b"}},
        {"two empty lines", "\n\n", {"", ""}},
        {"spaces, tabs and controls stay", std::string(" x\t\0\x1b \n", 7), {std::string(" x\t\0\x1b ", 6)}},
        {"multi-byte characters", "\xe2\x82\xac \xf0\x9f\x98\x80\r\n", {"\xe2\x82\xac \xf0\x9f\x98\x80"}},
    };
    for (const auto& c : cases) expect_lines(c);
}

TEST(LineSplitter, ReplacesInvalidUtf8AndGoesOn) {
    // A character cut short gives one replacement for all its bytes, so E2 82 becomes one. Bytes
    // that can never start or continue a valid character count one by one: ED may not be followed
    // by A0, so ED A0 80 becomes three.
    const Case cases[] = {
        {"invalid line, then more output", "ok\n\xff\xfe\nafter\n", {"ok", R + R, "after"}},
        {"bytes F5 to FF", "\xf5\xf8\xfb\xfe\xff\n", {R + R + R + R + R}},
        {"truncated before lf", "\xe2\x82\nx\n", {R, "x"}},
        {"truncated before cr lf", "a\xf0\x9f\x98\r\n", {"a" + R}},
        {"truncated before lone cr", "\xc3\rx\n", {R + "\rx"}},
        {"truncated at end of stream", "abc\xf0\x9f\x98", {"abc" + R}},
        {"truncated, then a new character", "\xe2\x82\xe2\x82\xac\n", {R + "\xe2\x82\xac"}},
        {"overlongs", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf\n", {repeat(R, 9)}},
        {"surrogates encoded in UTF-8", "\xed\xa0\x80\xed\xbf\xbf\n", {repeat(R, 6)}},
        {"above U+10FFFF", "\xf4\x90\x80\x80\n", {repeat(R, 4)}},
        {"lone continuation bytes", "\x80\xbf\n", {R + R}},
    };
    for (const auto& c : cases) expect_lines(c);
}

TEST(LineSplitter, CutsLongLinesIntoPiecesAtCharacterBoundaries) {
    const std::string e_acute = "\xc3\xa9";
    const std::string euro = "\xe2\x82\xac";
    const std::string grin = "\xf0\x9f\x98\x80";
    // The limit counts bytes of text after replacement, without the line ending. A character that
    // does not fit moves whole to the next piece: MAX - 1 letters and a two-byte character give
    // pieces of MAX - 1 and 2 bytes. In the last case MAX / 3 is 21845 replacements, or 65535
    // bytes, and 50000 - 2 * 21845 leaves 6310 for the third piece.
    const Case cases[] = {
        {"exactly the limit", X_MAX + "\n", {X_MAX}},
        {"exactly the limit, cr lf", X_MAX + "\r\n", {X_MAX}},
        {"exactly the limit, no lf", X_MAX, {X_MAX}},
        {"exactly the limit, then an empty line", X_MAX + "\n\n", {X_MAX, ""}},
        {"one byte over", X_MAX + "y\n", {X_MAX, "y"}},
        {"twice the limit", X_MAX + X_MAX + "\n", {X_MAX, X_MAX}},
        {"cr past the limit is kept when no lf follows", X_MAX + "\ry\n", {X_MAX, "\ry"}},
        {"cr cr lf past the limit", X_MAX + "\r\r\n", {X_MAX, "\r"}},
        {"two-byte character across the cut",
         std::string(MAX - 1, 'x') + e_acute + "\n",
         {std::string(MAX - 1, 'x'), e_acute}},
        {"three-byte character across the cut",
         std::string(MAX - 2, 'x') + euro + "\n",
         {std::string(MAX - 2, 'x'), euro}},
        {"four-byte character across the cut",
         std::string(MAX - 3, 'x') + grin + "\n",
         {std::string(MAX - 3, 'x'), grin}},
        {"four-byte character ending at the cut",
         std::string(MAX - 4, 'x') + grin + "\n",
         {std::string(MAX - 4, 'x') + grin}},
        {"replacement across the cut", std::string(MAX - 1, 'x') + "\xff\n", {std::string(MAX - 1, 'x'), R}},
        {"truncated character across the cut",
         std::string(MAX - 1, 'x') + "\xe2\x82\n",
         {std::string(MAX - 1, 'x'), R}},
        // 50000 bad bytes grow to 150000 bytes of text: three pieces, each whole characters.
        {"replacements growing past the limit",
         repeat("\xff", 50000) + "\n",
         {repeat(R, MAX / 3), repeat(R, MAX / 3), repeat(R, 50000 - 2 * (MAX / 3))}},
    };
    for (const auto& c : cases) expect_lines(c);
}

TEST(LineSplitter, EmitsPiecesOfALineThatNeverEnds) {
    Lines lines;
    LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
    const std::string chunk(8192, 'x');
    // Eight feeds of 8192 bytes fill one piece of 65536, so 128 feeds make sixteen pieces.
    for (int i = 0; i < 128; ++i) splitter.feed(chunk);  // 1 MiB, no LF

    // Everything but the last piece is out already: the splitter holds at most one piece.
    EXPECT_EQ(lines.size(), 15u);
    // The sixteenth piece is already full but comes out only here, as the end of the line.
    splitter.finish();
    ASSERT_EQ(lines.size(), 16u);
    for (const auto& line : lines) EXPECT_EQ(line, X_MAX);
}

// The rule written out plainly over the whole input, to compare the streaming splitter with.
Lines reference_lines(std::string_view bytes) {
    Lines lines;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        // Without an LF, find gives npos and substr takes all that is left.
        std::string_view raw = bytes.substr(0, lf);
        bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
        // The CR is dropped only if an LF was found, so a CR at the very end of the input stays.
        if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // Cleaned before it is cut, because replacements change the length that the limit applies
        // to.
        const std::string clean = sanitize_utf8(raw);
        std::string_view text = clean;
        // An empty line still counts as a line, and the loop below would add nothing for it.
        if (text.empty()) lines.emplace_back();
        while (!text.empty()) {
            // The text is well-formed here and MAX is far above four bytes, so at least one
            // character fits and the loop moves on.
            const std::size_t size = utf8_boundary_at_most(text, MAX);
            lines.emplace_back(text.substr(0, size));
            text.remove_prefix(size);
        }
    }
    return lines;
}

TEST(LineSplitter, AnyChunkingGivesTheSameWellFormedPieces) {
    // A fixed seed gives the same input on every run, so a failure can be repeated.
    std::mt19937 random(20241205);
    // Some tokens are broken characters or a lone CR, so neighbours combine into cases the tables
    // do not list, such as a cut character right before an LF.
    const std::vector<std::string> tokens = {
        "x",        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\r", "\n", "\r\n", "\xff",
        "\xe2\x82", "\xf0\x9f", "\xc0",         "\xed\xa0\x80",     " "};
    std::string input;
    while (input.size() < 600000) {
        if (random() % 50 == 0) {
            // Up to 139999 letters, which is more than two full pieces.
            input += std::string(random() % 140000, 'x');  // long enough to need pieces
        } else {
            input += tokens[random() % tokens.size()];
        }
    }

    const Lines expected = reference_lines(input);
    const Lines whole = split_whole(input);
    ASSERT_EQ(whole, expected);
    for (const auto& line : whole) {
        ASSERT_LE(line.size(), MAX);
        // Cleaning must leave the line as it is; a piece cut inside a character would change.
        ASSERT_EQ(sanitize_utf8(line), line);
    }
    EXPECT_EQ(split_bytewise(input), expected);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::size_t> sizes;
        // Adding 1 keeps every size above zero, so each step of split makes progress.
        for (int i = 0; i < 97; ++i) sizes.push_back(1 + random() % 9000);
        EXPECT_EQ(split(input, sizes), expected) << "round " << round;
    }
}

}  // namespace
}  // namespace marrowfen::hub
