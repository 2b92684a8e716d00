/*
 * Exercises a cache that keeps freed blocks for reuse, seen through allocate, release, capacity
 * and the count of kept bytes. That count belongs to the calling thread, so tests that read it do
 * so on a new thread. A build may keep nothing: the reuse test then skips, and the bound test
 * drops its lower limit.
 */
#include "service/hub/platform/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace marrowfen::hub {
namespace {

// Each test runs on a thread of its own: what a thread keeps depends on what ran on it before.
template <typename Body>
void on_fresh_thread(Body body) {
    // Joining at once ends the body before the call returns, so it may capture the caller's locals
    // by reference.
    std::thread(body).join();
}

bool blocks_are_kept() {
    bool kept = false;
    on_fresh_thread([&] {
        cached_block_release(cached_block_allocate(8));
        kept = cached_block_kept_bytes() != 0;
    });
    return kept;
}

TEST(BlockCache, AFreedBlockServesTheNextAllocationOfItsClass) {
    if (!blocks_are_kept()) GTEST_SKIP() << "this build keeps no blocks (sanitizers)";
    on_fresh_thread([] {
        std::vector<void*> held;  // keeps each case's lists empty for the next
        struct Case {
            std::size_t first, again, capacity;
        };
        // A request for 40 bytes gets a capacity of 48, and 33 falls in the same class, so it must
        // get that very block back.
        for (const Case c : {Case{40, 33, 48}, Case{1, 16, 16}, Case{1000, 1008, 1008},
                             Case{1100, 1280, 1280}, Case{4000, 3900, 4096}}) {
            void* first = cached_block_allocate(c.first);
            EXPECT_EQ(cached_block_capacity(first), c.capacity) << c.first;
            cached_block_release(first);
            EXPECT_EQ(cached_block_kept_bytes(), c.capacity) << c.first;
            void* again = cached_block_allocate(c.again);
            EXPECT_EQ(again, first) << c.first;
            EXPECT_EQ(cached_block_kept_bytes(), 0u) << c.first;
            cached_block_release(again);
            // One byte past the capacity, 49 against 48, cannot fit the kept block.
            void* other_class = cached_block_allocate(c.capacity + 1);
            EXPECT_NE(other_class, first) << c.first;
            cached_block_release(other_class);
            held.push_back(cached_block_allocate(c.capacity));
            held.push_back(cached_block_allocate(c.capacity + 1));
            ASSERT_EQ(cached_block_kept_bytes(), 0u);
        }
        // Larger blocks are never kept, and keep their exact size.
        void* large = cached_block_allocate(BLOCK_CACHE_LARGEST + 1);
        EXPECT_EQ(cached_block_capacity(large), BLOCK_CACHE_LARGEST + 1);
        cached_block_release(large);
        EXPECT_EQ(cached_block_kept_bytes(), 0u);
        for (void* block : held) cached_block_release(block);
    });
}

TEST(BlockCache, KeepsNoMoreThanItsBoundPerThreadAndTakesBlocksFromOtherThreads) {
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(cached_block_allocate(256));
    on_fresh_thread([&] {
        for (void* block : blocks) cached_block_release(block);
        EXPECT_LE(cached_block_kept_bytes(), BLOCK_CACHE_KEPT_BYTES);
        if (cached_block_kept_bytes() != 0) {
            // With 256 bytes or more still free under the bound, another block would have fitted.
            EXPECT_GT(cached_block_kept_bytes(), BLOCK_CACHE_KEPT_BYTES - 256);
        }
    });
}

TEST(BlockCache, AZeroSizeIsABlockAndAnImpossibleSizeIsNone) {
    void* empty = cached_block_allocate(0);
    EXPECT_NE(empty, nullptr);
    cached_block_release(empty);
    // Adding more than 8 bytes to this size would wrap round to a tiny one.
    EXPECT_EQ(cached_block_allocate(SIZE_MAX - 8), nullptr);
    cached_block_release(nullptr);
}

}  // namespace
}  // namespace marrowfen::hub
