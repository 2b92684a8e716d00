// The splitter in its view form, which the output reader uses: the same lines as the owning form
// for any input cut into any feeds, and a line that lies whole in one feed is not copied.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/child/line_splitter.hpp"

namespace marrowfen::hub {
namespace {

using Lines = std::vector<std::string>;
constexpr std::size_t MAX = LineSplitter::MAX_LINE_BYTES;

// Feeds the input with the sizes used in turn, then finishes, so a tail without LF is delivered
// too. The sizes must not all be zero, or the loop would never end.
template <typename Splitter>
void feed_in_pieces(Splitter& splitter, std::string_view bytes, const std::vector<std::size_t>& sizes) {
    for (std::size_t i = 0; !bytes.empty(); ++i) {
        const std::size_t size = std::min(sizes[i % sizes.size()], bytes.size());
        splitter.feed(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    splitter.finish();
}

// Collects the lines from the owning form, which serves as the expected result in the comparisons
// below.
Lines owned_lines(std::string_view bytes, const std::vector<std::size_t>& sizes) {
    Lines lines;
    LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
    feed_in_pieces(splitter, bytes, sizes);
    return lines;
}

Lines viewed_lines(std::string_view bytes, const std::vector<std::size_t>& sizes) {
    Lines lines;
    // A view does not own its bytes, so each line is copied into a string inside the callback.
    LineSplitter splitter =
        LineSplitter::with_views([&lines](std::string_view line) { lines.emplace_back(line); });
    feed_in_pieces(splitter, bytes, sizes);
    return lines;
}

TEST(LineSplitterViews, GiveTheOwnedLinesForEveryCut) {
    const std::string x_max(MAX, 'x');
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"plain lines", "one\ntwo\r\nthree"},
        {"crs", "a\rb\r\r\n\r\r\n\r"},
        {"empty lines", "\n\n\r\n\n"},
        {"invalid and cut characters", "ok\n\xff\xfe\n\xe2\x82\n\xc3\rx\n\xf0\x9f\x98\r\nabc\xf0\x9f"},
        {"ascii beside other text", "abcdefgh\xc3\xa9ijklmnopq\xe2\x82\xacrstuvwxyz0123\n"},
        {"long lines", x_max + "\n" + x_max + "y\n" + x_max + "\r\n" + x_max + x_max + x_max + "\ry"},
        {"long line of characters", std::string(MAX - 1, 'x') + "\xe2\x82\xac\xe2\x82\xac\n"},
    };
    // The first size is larger than any input here, the longest being six times MAX and 7 bytes,
    // so everything arrives in one feed. The last list mixes tiny feeds with one as long as a full
    // piece.
    const std::vector<std::vector<std::size_t>> cuts = {{1 << 20}, {1}, {2, 3, 5}, {7, 4096, 65536, 1}};
    for (const auto& c : cases) {
        for (const auto& sizes : cuts) {
            EXPECT_EQ(viewed_lines(c.input, sizes), owned_lines(c.input, sizes))
                << c.name << ", first feed " << sizes.front();
        }
    }
}

TEST(LineSplitterViews, GiveTheOwnedLinesForRandomInput) {
    // The seed is fixed, so every run checks the same input and the same cuts.
    std::mt19937 random(20250117);
    const std::vector<std::string> tokens = {
        "abcdefghijkl", "x",    "\xc3\xa9", "\xe2\x82\xac",     "\r",  "\n",
        "\r\n",         "\xff", "\xe2\x82", "\xf0\x9f\x98\x80", "\xc0"};
    std::string input;
    while (input.size() < 400000) {
        if (random() % 60 == 0) {
            // Up to 99999 letters, so some runs are longer than one piece.
            input += std::string(random() % 100000, 'x');
        } else {
            input += tokens[random() % tokens.size()];
        }
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::size_t> sizes;
        // Sizes run from 1 to 70000. Some are above MAX, so a single feed can hold a full piece
        // and more.
        for (int i = 0; i < 61; ++i) sizes.push_back(1 + random() % 70000);
        EXPECT_EQ(viewed_lines(input, sizes), owned_lines(input, sizes)) << "round " << round;
    }
}

// Checks by address that the views point into the fed string itself, which has to outlive them.
TEST(LineSplitterViews, HandALineWholeInOneFeedStraightFromIt) {
    const std::string fed = "one\r\ntwo\n";
    std::vector<std::string_view> seen;
    LineSplitter splitter =
        LineSplitter::with_views([&seen](std::string_view line) { seen.push_back(line); });
    // No finish is needed: both lines end in LF and must come out during this feed.
    splitter.feed(fed);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].data(), fed.data());
    EXPECT_EQ(seen[0].size(), 3u);
    // "one", CR and LF take the first five bytes, so the second line starts at offset 5.
    EXPECT_EQ(seen[1].data(), fed.data() + 5);
    EXPECT_EQ(seen[1].size(), 3u);
}

}  // namespace
}  // namespace marrowfen::hub
