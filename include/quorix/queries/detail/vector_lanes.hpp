// The vector lanes the batches' walks measure points with, chosen at run time: eight
// with AVX2 where the processor has it, four with SSE2 otherwise (every x86-64
// processor), one where neither exists. Each lane measures its own point, adding that
// point's terms one at a time in coordinate order without fused multiply-adds, so every
// width gives the same bits; the width only decides how many points are measured at
// once.
//
// The walks are compiled once per width (compact_walks.hpp); the AVX2 copy is compiled
// for that instruction set alone, so nothing else in a program needs -mavx2 and a
// program built for any x86-64 runs anywhere.
#ifndef QUORIX_QUERIES_DETAIL_VECTOR_LANES_HPP
#define QUORIX_QUERIES_DETAIL_VECTOR_LANES_HPP

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <quorix/queries/detail/simd.hpp>

#if defined(QUORIX_SSE2) && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QUORIX_AVX2_LANES 1
#endif

namespace Quorix {
namespace Queries {
namespace detail {

enum class vector_lanes {
    automatic,  // the widest the processor has (QUORIX_VECTOR_LANES=sse2 in the environment: SSE2)
    sse2,       // four lanes (one where SSE2 is missing)
    avx2,       // eight lanes, where the processor has AVX2; SSE2 elsewhere
};

inline bool processor_has_avx2() noexcept {
#ifdef QUORIX_AVX2_LANES
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

inline std::atomic<vector_lanes>& lanes_setting() noexcept {
    static std::atomic<vector_lanes> setting{vector_lanes::automatic};
    return setting;
}

// Sets the lanes of the batches started from now on, for every thread: the tests run
// both widths on the same inputs this way, and a benchmark can compare them.
inline void set_vector_lanes(vector_lanes lanes) noexcept { lanes_setting().store(lanes); }

// Whether a batch starting now measures with AVX2.
inline bool use_avx2_lanes() noexcept {
    switch (lanes_setting().load()) {
        case vector_lanes::sse2: return false;
        case vector_lanes::avx2: return processor_has_avx2();
        case vector_lanes::automatic: break;
    }
    static const bool environment_says_sse2 = [] {
        const char* value = std::getenv("QUORIX_VECTOR_LANES");
        return value != nullptr && std::strcmp(value, "sse2") == 0;
    }();
    return processor_has_avx2() && !environment_says_sse2;
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
