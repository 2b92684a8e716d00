#pragma once

#include <cstddef>

namespace marrowfen::hub {

// Small blocks kept by each thread for the next allocation of their size.
//
// Serving a connection or a stream allocates a handful of blocks (coroutine frames, buffers, queued
// frames) and frees them all when it ends; under load, many of them are alive at once, more than
// malloc's own per-thread cache holds, and malloc then takes its slow path for every one. A thread
// keeps at most BLOCK_CACHE_KEPT_BYTES of freed blocks of up to BLOCK_CACHE_LARGEST bytes; anything
// else goes to malloc as it is.
//
// A block may be freed on any thread; it then joins that thread's blocks. Every block carries its
// capacity in a header of its own, so a block is freed the same way whichever path made it. Under
// the sanitizers nothing is kept, and every block goes back to malloc at once, where they watch it.
inline constexpr std::size_t BLOCK_CACHE_LARGEST = 4096;
inline constexpr std::size_t BLOCK_CACHE_KEPT_BYTES = 256 * 1024;

// At least `size` bytes aligned as malloc aligns, or nullptr when memory runs out.
void* cached_block_allocate(std::size_t size) noexcept;

// Frees a block of cached_block_allocate; nullptr is ignored.
void cached_block_release(void* block) noexcept;

// The bytes the block can hold, at least what was asked for.
std::size_t cached_block_capacity(const void* block) noexcept;

// What the calling thread keeps at the moment, for tests.
std::size_t cached_block_kept_bytes() noexcept;

}  // namespace marrowfen::hub
