/*
 * Builds nghttp2's allocator table on the block cache, with calloc and realloc composed from its
 * allocate, capacity and release calls.
 */
#include "service/hub/http/http2/session_memory.hpp"

#include <cstdint>
#include <cstring>

#include "service/hub/platform/block_cache.hpp"

namespace marrowfen::hub {

namespace {

void* session_malloc(std::size_t size, void*) { return cached_block_allocate(size); }

void session_free(void* block, void*) { cached_block_release(block); }

void* session_calloc(std::size_t count, std::size_t size, void*) {
    // Dividing finds an overflow before count * size can wrap into a block smaller than the caller
    // expects; a zero size must not reach the division.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* block = cached_block_allocate(count * size);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

void* session_realloc(void* block, std::size_t size, void*) {
    if (block == nullptr) return cached_block_allocate(size);
    const std::size_t capacity = cached_block_capacity(block);
    // A shrink, even to zero, also keeps the block, which stays the caller's to free.
    if (size <= capacity) return block;
    void* grown = cached_block_allocate(size);
    if (grown == nullptr) return nullptr;  // the old block stays, as realloc leaves it
    // The size last asked for is not known here, so the whole capacity is copied; it fits, since
    // size is larger.
    std::memcpy(grown, block, capacity);
    cached_block_release(block);
    return grown;
}

}  // namespace

nghttp2_mem* http2_session_memory() {
    // Only functions: what they keep is the calling thread's.
    static nghttp2_mem memory{nullptr, session_malloc, session_free, session_calloc, session_realloc};
    return &memory;
}

}  // namespace marrowfen::hub
