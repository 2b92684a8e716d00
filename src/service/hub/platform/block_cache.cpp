#include "service/hub/platform/block_cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace marrowfen::hub {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool KEEPS_BLOCKS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool KEEPS_BLOCKS = false;
#else
constexpr bool KEEPS_BLOCKS = true;
#endif
#else
constexpr bool KEEPS_BLOCKS = true;
#endif

// The header in front of each block holds its capacity; its size keeps what follows aligned as
// malloc aligns.
constexpr std::size_t HEADER = alignof(std::max_align_t);

// Capacities: 16-byte steps up to 1 KiB, 256-byte steps above, up to the largest kept.
constexpr std::size_t FINE_STEP = 16;
constexpr std::size_t FINE_LIMIT = 1024;
constexpr std::size_t COARSE_STEP = 256;
constexpr std::size_t FINE_CLASSES = FINE_LIMIT / FINE_STEP;
constexpr std::size_t CLASSES = FINE_CLASSES + (BLOCK_CACHE_LARGEST - FINE_LIMIT) / COARSE_STEP;
static_assert((BLOCK_CACHE_LARGEST - FINE_LIMIT) % COARSE_STEP == 0);

constexpr std::size_t class_of(std::size_t size) {
    if (size <= FINE_LIMIT) return (size + FINE_STEP - 1) / FINE_STEP - 1;
    return FINE_CLASSES + (size - FINE_LIMIT + COARSE_STEP - 1) / COARSE_STEP - 1;
}

constexpr std::size_t capacity_of(std::size_t index) {
    if (index < FINE_CLASSES) return (index + 1) * FINE_STEP;
    return FINE_LIMIT + (index - FINE_CLASSES + 1) * COARSE_STEP;
}

static_assert(class_of(1) == 0 && class_of(16) == 0 && class_of(17) == 1 &&
              class_of(1024) == FINE_CLASSES - 1);
static_assert(class_of(1025) == FINE_CLASSES && class_of(BLOCK_CACHE_LARGEST) == CLASSES - 1);
static_assert(capacity_of(class_of(1000)) == 1008 && capacity_of(class_of(1100)) == 1280);
static_assert(capacity_of(CLASSES - 1) == BLOCK_CACHE_LARGEST);

std::size_t& capacity_field(void* block) {
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - HEADER);
}

void* allocate_new(std::size_t capacity) {
    if (capacity > SIZE_MAX - HEADER) return nullptr;
    void* raw = std::malloc(HEADER + capacity);
    if (raw == nullptr) return nullptr;
    void* block = static_cast<char*>(raw) + HEADER;
    capacity_field(block) = capacity;
    return block;
}

void release_now(void* block) { std::free(static_cast<char*>(block) - HEADER); }

struct FreeBlock {
    FreeBlock* next;
};

// This thread's free blocks, one list per capacity. Plain data, so that reaching it costs no check
// of whether it has been made yet.
struct KeptBlocks {
    FreeBlock* lists[CLASSES];
    std::size_t bytes;
};
constinit thread_local KeptBlocks kept{};

// Blocks are kept only once the thread has arranged to free them when it ends, and no longer once
// it has: a block freed later (by a thread-local of some other library, say) goes back to malloc.
enum class Keeping : unsigned char { not_yet, yes, no_more };
constinit thread_local Keeping keeping = Keeping::not_yet;

struct ThreadEnd {
    ThreadEnd() = default;
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;
    ~ThreadEnd() {
        for (FreeBlock*& list : kept.lists) {
            while (list != nullptr) release_now(std::exchange(list, list->next));
        }
        kept.bytes = 0;
        keeping = Keeping::no_more;
    }
};

bool may_keep() {
    if (keeping == Keeping::yes) return true;
    if (keeping == Keeping::no_more) return false;
    thread_local ThreadEnd at_end;  // made once per thread: its destructor runs when the thread ends
    (void)at_end;
    keeping = Keeping::yes;
    return true;
}

}  // namespace

void* cached_block_allocate(std::size_t size) noexcept {
    if (size > BLOCK_CACHE_LARGEST) return allocate_new(size);
    const std::size_t index = class_of(size == 0 ? 1 : size);
    if constexpr (KEEPS_BLOCKS) {
        if (FreeBlock* block = kept.lists[index]) {
            kept.lists[index] = block->next;
            kept.bytes -= capacity_of(index);
            return block;
        }
    }
    return allocate_new(capacity_of(index));
}

void cached_block_release(void* block) noexcept {
    if (block == nullptr) return;
    const std::size_t capacity = capacity_field(block);
    if constexpr (KEEPS_BLOCKS) {
        // Every block of a kept size was made with its class's capacity exactly.
        if (capacity <= BLOCK_CACHE_LARGEST && kept.bytes + capacity <= BLOCK_CACHE_KEPT_BYTES &&
            may_keep()) {
            const std::size_t index = class_of(capacity);
            auto* free_block = static_cast<FreeBlock*>(block);
            free_block->next = kept.lists[index];
            kept.lists[index] = free_block;
            kept.bytes += capacity;
            return;
        }
    }
    release_now(block);
}

std::size_t cached_block_capacity(const void* block) noexcept {
    return capacity_field(const_cast<void*>(block));
}

std::size_t cached_block_kept_bytes() noexcept { return kept.bytes; }

}  // namespace marrowfen::hub
