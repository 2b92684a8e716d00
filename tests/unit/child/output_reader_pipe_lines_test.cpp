// What the output reader makes of each chunk it reads from a pipe: the ring ends up as if every
// line had been pushed on its own, although only the lines that can still be among the newest are
// stored, and pipes read in turn keep their partial lines apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/child/line_splitter.hpp"
#include "service/hub/child/log_ring.hpp"
#include "service/hub/child/output_reader.hpp"

namespace marrowfen::hub {
namespace {

constexpr std::size_t CAPACITY = LogRing::CAPACITY;

std::string numbered_lines(std::size_t count, std::string_view ending) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "line " + std::to_string(i) + std::string(ending);
    return text;
}

std::vector<std::string_view> cut(std::string_view bytes, const std::vector<std::size_t>& sizes) {
    std::vector<std::string_view> chunks;
    for (std::size_t i = 0; !bytes.empty(); ++i) {
        const std::size_t size = std::min(sizes[i % sizes.size()], bytes.size());
        chunks.push_back(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return chunks;
}

// The chunks of each pipe, read in turn: one chunk of every pipe that still has one, and so on.
// After every chunk, and after the end of every stream, the ring must look as if the splitter's
// lines had been pushed one by one.
void expect_ring_as_if_pushed_one_by_one(const std::vector<std::vector<std::string_view>>& pipes,
                                         const std::string& name) {
    LogRing ring;
    LogRing expected;
    LogRing::Batch batch;
    std::vector<PipeLines> readers;
    std::vector<LineSplitter> references;
    for (std::size_t p = 0; p < pipes.size(); ++p) {
        readers.emplace_back(ring, batch);
        references.emplace_back([&expected](std::string line) { expected.push_line(std::move(line)); });
    }
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (std::size_t p = 0; p < pipes.size(); ++p) {
            if (round > pipes[p].size()) continue;
            any = true;
            if (round == pipes[p].size()) {
                readers[p].finish();
                references[p].finish();
            } else {
                readers[p].take(pipes[p][round]);
                references[p].feed(pipes[p][round]);
            }
            ASSERT_EQ(ring.joined_text(), expected.joined_text())
                << name << ", pipe " << p << ", chunk " << round;
        }
        if (!any) break;
    }
}

TEST(PipeLines, FillTheRingAsLinesPushedOneByOne) {
    const std::string long_line(70000, 'l');
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"a few lines", "one\ntwo\r\nthree"},
        {"exactly as many lines as the ring holds", numbered_lines(CAPACITY, "\n")},
        {"one more", numbered_lines(CAPACITY + 1, "\n")},
        {"two more", numbered_lines(CAPACITY + 2, "\n")},
        {"many lines, cr lf", numbered_lines(5000, "\r\n")},
        {"many lines, then a partial one", numbered_lines(3000, "\n") + "partial"},
        {"many empty lines", std::string(4000, '\n') + "last\n"},
        {"crs at chunk ends", numbered_lines(2000, "\r") + numbered_lines(2000, "\r\r\n")},
        {"invalid and cut characters among many lines",
         numbered_lines(700, "\xe2\x82\n") + numbered_lines(700, "\xf0\x9f\x98\x80\n") + "\xc3"},
        {"long lines among many",
         numbered_lines(300, "\n") + long_line + "\n" + numbered_lines(150, "\n") + long_line},
    };
    const std::vector<std::vector<std::size_t>> cuts = {
        {1 << 20}, {65536}, {4096}, {1}, {7, 3000, 65536, 1, 24}, {CAPACITY * 7 + 3}};
    for (const auto& c : cases) {
        for (const auto& sizes : cuts) {
            expect_ring_as_if_pushed_one_by_one(
                {cut(c.input, sizes)}, std::string(c.name) + ", first chunk " + std::to_string(sizes[0]));
        }
    }
}

TEST(PipeLines, KeepEachPipesPartialLineApart) {
    std::mt19937 random(20250118);
    const std::vector<std::string> tokens = {"abc",  "x",        "\xc3\xa9",
                                             "\r",   "\n",       "\r\n",
                                             "\xff", "\xe2\x82", "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"};
    std::vector<std::string> inputs(3);
    for (std::size_t p = 0; p < inputs.size(); ++p) {
        const std::string tag = "pipe " + std::to_string(p) + ": ";
        while (inputs[p].size() < 200000) {
            inputs[p] += random() % 5 == 0 ? tag : tokens[random() % tokens.size()];
        }
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<std::string_view>> pipes;
        for (const std::string& input : inputs) {
            std::vector<std::size_t> sizes;
            for (int i = 0; i < 31; ++i) sizes.push_back(1 + random() % 9000);
            pipes.push_back(cut(input, sizes));
        }
        expect_ring_as_if_pushed_one_by_one(pipes, "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace marrowfen::hub
