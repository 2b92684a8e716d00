/*
 * Pins down what readers of the log ring get back after lines are pushed: the exact text, which
 * lines survive once it is full, and when readers share a copy. Expected texts are written out or
 * built by a helper that does not use the ring, so both sides come about separately. The tests
 * that start threads join them before they check results, so the checks themselves race with
 * nothing.
 */
#include "service/hub/child/log_ring.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace marrowfen::hub {
namespace {

// Each entry is the line plus LF; entries are joined with one more LF.
TEST(LogRing, JoinsEntriesWithABlankLineBetween) {
    const struct {
        const char* name;
        std::vector<std::string> pushes;
        std::string expected;
    } cases[] = {
        {"empty ring", {}, ""},
        {"one line", {"x"}, "x\n"},
        {"two lines", {"a", "b"}, "a\n\nb\n"},
        {"an empty line between two", {"a", "", "b"}, "a\n\n\n\nb\n"},
        {"only an empty line", {""}, "\n"},
        {"text kept as pushed", {"one\r", " two\t"}, "one\r\n\n two\t\n"},
    };
    for (const auto& c : cases) {
        LogRing ring;
        for (const auto& line : c.pushes) ring.push_line(line);
        EXPECT_EQ(ring.joined_text(), c.expected) << c.name;
    }
}

// The extra LF goes before every number but the first, so 2 to 3 gives "2\n\n3\n", in the same
// form as the ring's own text.
std::string joined_of_pushes(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        if (i > first) text += '\n';
        text += std::to_string(i);
        text += '\n';
    }
    return text;
}

TEST(LogRing, KeepsTheNewestHundred) {
    LogRing ring;
    for (int i = 1; i <= 100; ++i) ring.push_line(std::to_string(i));
    EXPECT_EQ(ring.joined_text(), joined_of_pushes(1, 100));

    ring.push_line("101");
    EXPECT_EQ(ring.joined_text(), joined_of_pushes(2, 101));

    // Reading never empties it, and it keeps wrapping.
    EXPECT_EQ(ring.joined_text(), joined_of_pushes(2, 101));
    for (int i = 102; i <= 350; ++i) ring.push_line(std::to_string(i));
    EXPECT_EQ(ring.joined_text(), joined_of_pushes(251, 350));
}

TEST(LogRing, ConcurrentPushesStayWhole) {
    LogRing ring;
    constexpr int THREADS = 4;
    constexpr int PUSHES = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&ring, t] {
            // Each thread repeats one letter of its own, so a line mixed from two threads would
            // show two different letters.
            const std::string line(1000, static_cast<char>('a' + t));
            for (int i = 0; i < PUSHES; ++i) {
                ring.push_line(line);
                if (i % 100 == 0) (void)ring.joined_text();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::string text = ring.joined_text();
    // Fatal on a mismatch, because the loop below indexes by these sizes. With 100 entries this is
    // 100 * 1001 + 99 = 100199 bytes.
    ASSERT_EQ(text.size(), LogRing::CAPACITY * 1001 + (LogRing::CAPACITY - 1));
    for (std::size_t i = 0; i < LogRing::CAPACITY; ++i) {
        // Entries start 1002 bytes apart: 1000 letters, the entry's own LF and the joining LF.
        const std::string entry = text.substr(i * 1002, 1000);
        EXPECT_EQ(entry, std::string(1000, entry.front())) << "entry " << i;
        EXPECT_EQ(text[i * 1002 + 1000], '\n');
    }
}

// Readers while the ring does not change share one copy of its text; a new line makes a new one,
// and a reader's copy stays as it was.
TEST(LogRing, SharedTextIsOneCopyUntilTheRingChanges) {
    LogRing ring;
    ring.push_line("a");
    const auto first = ring.shared_text();
    const auto again = ring.shared_text();
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(*first, "a\n");
    ring.push_line("b");
    const auto changed = ring.shared_text();
    EXPECT_NE(changed.get(), first.get());
    EXPECT_EQ(*changed, ring.joined_text());
    EXPECT_EQ(*first, "a\n");
}

TEST(LogRing, ProcessWideRingIsOneObjectForEveryThread) {
    std::vector<LogRing*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its final size before the first thread starts, so the references to its
    // elements stay valid and each thread writes only its own slot.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &log_ring(); });
    for (auto& thread : threads) thread.join();
    const std::set<LogRing*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), &log_ring());
}

}  // namespace
}  // namespace marrowfen::hub
