#include "service/hub/http/http2/session_memory.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace marrowfen::hub {

namespace {

// Each block starts with a header that holds its capacity; the header's size keeps what follows
// aligned as malloc aligns.
constexpr std::size_t HEADER = alignof(std::max_align_t);
constexpr std::size_t GRAIN = 16;
constexpr std::size_t CLASSES = 32;
constexpr std::size_t LARGEST_KEPT = GRAIN * CLASSES;  // bigger blocks go back to malloc at once

struct FreeBlock {
    FreeBlock* next;
};

std::size_t* header_of(void* user) {
    return reinterpret_cast<std::size_t*>(static_cast<char*>(user) - HEADER);
}

void* user_of(void* raw) { return static_cast<char*>(raw) + HEADER; }

// A block of at least `size` bytes straight from malloc, with its header.
void* allocate_new(std::size_t size) {
    if (size > SIZE_MAX - HEADER) return nullptr;
    void* raw = std::malloc(HEADER + size);
    if (raw == nullptr) return nullptr;
    *static_cast<std::size_t*>(raw) = size;
    return user_of(raw);
}

void release_now(void* user) { std::free(header_of(user)); }

// Set when this thread's kept blocks have gone with the thread; a block freed after that (by a
// session that outlives them) goes straight back to malloc.
constinit thread_local bool blocks_gone = false;

// Free blocks of this thread, one list per capacity. Blocks are alike whichever thread made them,
// so a block freed on another thread than its own joins that thread's lists.
class KeptBlocks {
public:
    KeptBlocks() = default;
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;
    ~KeptBlocks() {
        for (FreeBlock*& list : lists_) {
            while (list != nullptr) release_now(std::exchange(list, list->next));
        }
        kept_bytes_ = 0;
        blocks_gone = true;
    }

    void* allocate(std::size_t size) {
        if (size == 0) size = 1;
        if (size > LARGEST_KEPT) return allocate_new(size);
        const std::size_t index = (size - 1) / GRAIN;
        if (FreeBlock* block = lists_[index]) {
            lists_[index] = block->next;
            kept_bytes_ -= capacity_of(index);
            return block;
        }
        return allocate_new(capacity_of(index));
    }

    void release(void* user) {
        const std::size_t capacity = *header_of(user);
        if (capacity > LARGEST_KEPT || kept_bytes_ + capacity > HTTP2_KEPT_BLOCK_BYTES) {
            release_now(user);
            return;
        }
        const std::size_t index = capacity / GRAIN - 1;
        auto* block = static_cast<FreeBlock*>(user);
        block->next = lists_[index];
        lists_[index] = block;
        kept_bytes_ += capacity;
    }

    std::size_t kept_bytes() const { return kept_bytes_; }

private:
    static constexpr std::size_t capacity_of(std::size_t index) { return (index + 1) * GRAIN; }

    std::array<FreeBlock*, CLASSES> lists_{};
    std::size_t kept_bytes_ = 0;
};

KeptBlocks* kept_blocks() {
    if (blocks_gone) return nullptr;
    thread_local KeptBlocks blocks;
    return &blocks;
}

void* allocate(std::size_t size) {
    KeptBlocks* blocks = kept_blocks();
    return blocks != nullptr ? blocks->allocate(size) : allocate_new(size == 0 ? 1 : size);
}

void release(void* user) {
    if (user == nullptr) return;
    KeptBlocks* blocks = kept_blocks();
    if (blocks != nullptr) {
        blocks->release(user);
    } else {
        release_now(user);
    }
}

void* session_malloc(std::size_t size, void*) { return allocate(size); }

void session_free(void* user, void*) { release(user); }

void* session_calloc(std::size_t count, std::size_t size, void*) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* user = allocate(count * size);
    if (user != nullptr) std::memset(user, 0, count * size);
    return user;
}

void* session_realloc(void* user, std::size_t size, void*) {
    if (user == nullptr) return allocate(size);
    const std::size_t capacity = *header_of(user);
    if (size <= capacity) return user;
    void* grown = allocate(size);
    if (grown == nullptr) return nullptr;  // the old block stays, as realloc leaves it
    std::memcpy(grown, user, capacity);
    release(user);
    return grown;
}

}  // namespace

nghttp2_mem* http2_session_memory() {
    // Only functions: what they keep is the calling thread's.
    static nghttp2_mem memory{nullptr, session_malloc, session_free, session_calloc, session_realloc};
    return &memory;
}

std::size_t http2_kept_block_bytes() {
    const KeptBlocks* blocks = kept_blocks();
    return blocks != nullptr ? blocks->kept_bytes() : 0;
}

}  // namespace marrowfen::hub
