/*
 * Calls the nghttp2_mem callbacks directly, with no HTTP/2 session, taking blocks through reuse,
 * growth and shrinking before the null and overflow cases.
 */
#include "service/hub/http/http2/session_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace marrowfen::hub {
namespace {

// Hands mem_user_data back with every call, as the nghttp2_mem callbacks expect.
struct Memory {
    nghttp2_mem* mem = http2_session_memory();
    void* malloc(std::size_t size) { return mem->malloc(size, mem->mem_user_data); }
    void* calloc(std::size_t count, std::size_t size) { return mem->calloc(count, size, mem->mem_user_data); }
    void* realloc(void* p, std::size_t size) { return mem->realloc(p, size, mem->mem_user_data); }
    void free(void* p) { mem->free(p, mem->mem_user_data); }
};

TEST(Http2SessionMemory, CallocZeroesAndReallocKeepsTheContents) {
    Memory memory;
    // A reused block holds the old bytes; calloc must still hand it out cleared.
    auto* dirty = static_cast<unsigned char*>(memory.malloc(64));
    std::memset(dirty, 0xAB, 64);
    memory.free(dirty);
    // 8 * 8 asks for the same 64 bytes just freed, so the allocator can hand the 0xAB block back.
    auto* zeroed = static_cast<unsigned char*>(memory.calloc(8, 8));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0) << i;

    // Each byte holds its own index, so a lost or shifted byte shows in the check after growth.
    for (int i = 0; i < 64; ++i) zeroed[i] = static_cast<unsigned char>(i);
    auto* grown = static_cast<unsigned char*>(memory.realloc(zeroed, 1000));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(grown[i], i) << i;
    EXPECT_EQ(memory.realloc(grown, 10), grown);  // shrinking stays in place
    memory.free(grown);

    void* fresh = memory.realloc(nullptr, 5000);  // as malloc
    EXPECT_NE(fresh, nullptr);
    memory.free(fresh);
    EXPECT_EQ(memory.calloc(SIZE_MAX / 2, 4), nullptr);  // the product overflows
    // Freeing null must do nothing; a crash here is the only way this line fails.
    memory.free(nullptr);
}

}  // namespace
}  // namespace marrowfen::hub
