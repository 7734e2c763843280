// Aligned heap blocks from the C runtime: the Windows CRT has _aligned_malloc and
// _aligned_free, POSIX systems have posix_memalign and free. Both entry points
// report failure by throwing std::bad_alloc, never by returning null.
#ifndef KEELSON_DETAIL_ALIGNED_MEMORY_HPP
#define KEELSON_DETAIL_ALIGNED_MEMORY_HPP

#include <cstddef>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#else
#include <cstdlib>
#endif

namespace Keelson {
namespace detail {

#if defined(KEELSON_ALIGNED_MEMORY_HOOKS)
// Test programs that define this macro define these functions (see
// tests/support/failing_allocation.hpp), so that they can count aligned blocks and
// make any one of them fail. Without the macro nothing of this is compiled.
void aligned_malloc_hook(std::size_t bytes);          // before each request; may throw std::bad_alloc
void aligned_malloc_done_hook(void* block) noexcept;  // after each block obtained
void aligned_free_hook(void* block) noexcept;         // before each block released
#endif

// Returns a block of `bytes` bytes aligned to `alignment` (a power of two, at least
// sizeof(void*)). A request for 0 bytes still yields a distinct block.
inline void* aligned_malloc(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) bytes = 1;
#if defined(KEELSON_ALIGNED_MEMORY_HOOKS)
    aligned_malloc_hook(bytes);
#endif
#if defined(_WIN32)
    void* block = ::_aligned_malloc(bytes, alignment);
#else
    void* block = nullptr;
    if (::posix_memalign(&block, alignment, bytes) != 0) block = nullptr;
#endif
    if (block == nullptr) throw std::bad_alloc();
#if defined(KEELSON_ALIGNED_MEMORY_HOOKS)
    aligned_malloc_done_hook(block);
#endif
    return block;
}

inline void aligned_free(void* block) noexcept {
#if defined(KEELSON_ALIGNED_MEMORY_HOOKS)
    if (block) aligned_free_hook(block);
#endif
#if defined(_WIN32)
    ::_aligned_free(block);
#else
    std::free(block);
#endif
}

}  // namespace detail
}  // namespace Keelson

#endif
