// Lines pushed to the ring a batch at a time, as the output reader does once per chunk it reads.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/hub/child/log_ring.hpp"

namespace marrowfen::hub {
namespace {

std::vector<std::string> numbered(int first, int last, const std::string& prefix = "") {
    std::vector<std::string> lines;
    for (int i = first; i <= last; ++i) lines.push_back(prefix + std::to_string(i));
    return lines;
}

// Each push is either one line on its own or a batch of lines.
struct Push {
    bool batch;
    std::vector<std::string> lines;
};

TEST(LogRingBatch, ComesOutAsTheSameLinesPushedOneByOne) {
    const std::string long_line(70000, 'l');
    const struct {
        const char* name;
        std::vector<Push> pushes;
    } cases[] = {
        {"an empty batch", {{false, {"a"}}, {true, {}}, {false, {"b"}}}},
        {"one batch", {{true, {"a", "", "b\r", " c\t"}}}},
        {"batches between single lines", {{false, {"x"}}, {true, {"a", "b"}}, {false, {"y"}}, {true, {"c"}}}},
        {"a batch of more than the ring holds", {{false, {"old"}}, {true, numbered(1, 250)}}},
        {"batches that fill the ring over and over",
         {{true, numbered(1, 70)}, {true, numbered(71, 140)}, {true, numbered(141, 333)}}},
        // The batch's storage is used again: nothing of an earlier, longer line may show through.
        {"short lines after long ones",
         {{true, {long_line, "ab", long_line}},
          {true, {"c", "", "de"}},
          {true, numbered(1, 99)},
          {true, {"f"}}}},
    };
    for (const auto& c : cases) {
        LogRing batched;
        LogRing single;
        LogRing::Batch batch;  // one batch for all pushes, as the reader keeps one
        for (const Push& push : c.pushes) {
            for (const std::string& line : push.lines) {
                single.push_line(line);
                if (push.batch) batch.add(line);
            }
            if (push.batch) {
                EXPECT_EQ(batch.empty(), push.lines.empty()) << c.name;
                batched.push_lines(batch);
                EXPECT_TRUE(batch.empty()) << c.name;
            } else {
                for (const std::string& line : push.lines) batched.push_line(line);
            }
            ASSERT_EQ(batched.joined_text(), single.joined_text()) << c.name;
        }
    }
}

// One lock for the whole batch: its lines stay together, in order, however many threads push.
TEST(LogRingBatch, ConcurrentBatchesStayWholeAndInOrder) {
    LogRing ring;
    constexpr int THREADS = 4;
    constexpr int BATCHES = 500;
    constexpr int LINES = 10;  // a divisor of the capacity, so the ring ends on whole batches
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&ring, t] {
            LogRing::Batch batch;
            for (int b = 0; b < BATCHES; ++b) {
                // "<thread>:<batch>:<line>", padded to lengths that change from batch to batch.
                const std::string tag = std::to_string(t) + ":" + std::to_string(b) + ":";
                const std::string padding(static_cast<std::size_t>(b % 7) * 50, '.');
                for (int i = 0; i < LINES; ++i) batch.add(tag + std::to_string(i) + padding);
                ring.push_lines(batch);
                if (b % 50 == 0) (void)ring.joined_text();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<std::string> entries;
    const std::string text = ring.joined_text();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        entries.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(entries.size(), LogRing::CAPACITY);
    for (std::size_t first = 0; first < entries.size(); first += LINES) {
        const std::string tag = entries[first].substr(0, entries[first].rfind(':') + 1);
        const std::size_t batch = std::stoul(tag.substr(tag.find(':') + 1));
        const std::string padding((batch % 7) * 50, '.');
        for (std::size_t i = 0; i < LINES; ++i) {
            EXPECT_EQ(entries[first + i], tag + std::to_string(i) + padding) << "entry " << first + i;
        }
    }
}

}  // namespace
}  // namespace marrowfen::hub
