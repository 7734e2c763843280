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

// Returns a block of `bytes` bytes aligned to `alignment` (a power of two, at least
// sizeof(void*)). A request for 0 bytes still yields a distinct block.
inline void* aligned_malloc(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0) bytes = 1;
#if defined(_WIN32)
    void* block = ::_aligned_malloc(bytes, alignment);
#else
    void* block = nullptr;
    if (::posix_memalign(&block, alignment, bytes) != 0) block = nullptr;
#endif
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

inline void aligned_free(void* block) noexcept {
#if defined(_WIN32)
    ::_aligned_free(block);
#else
    std::free(block);
#endif
}

}  // namespace detail
}  // namespace Keelson

#endif
