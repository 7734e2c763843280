// Asking for a cache line ahead of its use. The searches are bound by the latency of
// reading nodes and points scattered over memory; a hint changes no result.
#ifndef QUORIX_SRC_PREFETCH_HPP
#define QUORIX_SRC_PREFETCH_HPP

#if defined(_MSC_VER) && !defined(__clang__)
#include <xmmintrin.h>
#endif

namespace Quorix {
namespace Queries {
namespace detail {

inline void prefetch_line(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#elif defined(_MSC_VER)
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
    (void)address;
#endif
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
