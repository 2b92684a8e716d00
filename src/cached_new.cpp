// The service's operator new and delete: blocks come from the thread's block cache, so that the
// coroutine frames, buffers and handlers each connection allocates and frees again are served from
// the thread's own free lists instead of malloc's slow path. (Asio takes its handler and coroutine
// memory through operator new in this build; see the top CMakeLists.txt.)
//
// Only the executable defines them, and not under the sanitizers, whose runtimes bring their own.
#include <cstddef>
#include <new>

#include "service/hub/platform/block_cache.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

void* allocate_or_throw(std::size_t size) {
    for (;;) {
        if (void* block = marrowfen::hub::cached_block_allocate(size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate_or_throw(size);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }

void operator delete(void* block) noexcept { marrowfen::hub::cached_block_release(block); }
void operator delete[](void* block) noexcept { marrowfen::hub::cached_block_release(block); }
void operator delete(void* block, std::size_t) noexcept { marrowfen::hub::cached_block_release(block); }
void operator delete[](void* block, std::size_t) noexcept { marrowfen::hub::cached_block_release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
    marrowfen::hub::cached_block_release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    marrowfen::hub::cached_block_release(block);
}

// The over-aligned forms stay the C++ runtime's: they allocate and free with aligned_alloc and free,
// apart from these.

#endif
