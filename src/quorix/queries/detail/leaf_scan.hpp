// Measuring the points of a leaf and offering them to what collects the results.
//
// A sink is any object with
//     static constexpr bool keeps_bound;  // whether a point exactly at the bound may be kept
//     float bound() const;                // no point beyond this (or at it) may be kept
//     void offer(std::uint64_t index, float squared_distance, const P* point);
// It decides itself what to keep; the scan may leave out a point only when the bound
// current at that moment excludes it. Every point offered comes with its full squared
// distance, so that a NaN distance reaches the sink as it is.
#ifndef QUORIX_SRC_LEAF_SCAN_HPP
#define QUORIX_SRC_LEAF_SCAN_HPP

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORIX_LEAF_SCAN_SSE2 1
#endif

#include <quorix/kernels.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Offers every point of a leaf, in index order.
template <class P, class Sink>
inline void scan_leaf(const std::uint64_t* index, const std::uint64_t* end, const P* points, const P& query,
                      Sink& sink) {
    for (; index != end; ++index) sink.offer(*index, distance_squared(query, points[*index]), points + *index);
}

#ifdef QUORIX_LEAF_SCAN_SSE2
// Four points at a time: the same single-precision terms in the same order as
// distance_squared, one lane per point, so every squared distance is bit for bit the
// kernel's. A group whose points the bound all excludes is skipped with one test; a
// sink's bound never grows, so no point of it could have been kept. The others
// are offered one by one in index order against the bound current at that moment.
template <std::size_t N, class Sink>
inline void scan_leaf(const std::uint64_t* index, const std::uint64_t* end, const vector4f<N>* points,
                      const vector4f<N>& query, Sink& sink) {
    const __m128 qx = _mm_set1_ps(query[0]);
    const __m128 qy = _mm_set1_ps(query[1]);
    const __m128 qz = _mm_set1_ps(N == 3 ? query[2] : 0.0f);
    for (; end - index >= 4; index += 4) {
        const __m128 p0 = _mm_loadu_ps(points[index[0]].data);
        const __m128 p1 = _mm_loadu_ps(points[index[1]].data);
        const __m128 p2 = _mm_loadu_ps(points[index[2]].data);
        const __m128 p3 = _mm_loadu_ps(points[index[3]].data);
        const __m128 xy01 = _mm_unpacklo_ps(p0, p1);  // x0 x1 y0 y1
        const __m128 xy23 = _mm_unpacklo_ps(p2, p3);  // x2 x3 y2 y3
        const __m128 dx = _mm_sub_ps(qx, _mm_movelh_ps(xy01, xy23));
        const __m128 dy = _mm_sub_ps(qy, _mm_movehl_ps(xy23, xy01));
        __m128 s = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
        if (N == 3) {
            const __m128 zw01 = _mm_unpackhi_ps(p0, p1);  // z0 z1 w0 w1
            const __m128 zw23 = _mm_unpackhi_ps(p2, p3);
            const __m128 dz = _mm_sub_ps(qz, _mm_movelh_ps(zw01, zw23));
            s = _mm_add_ps(s, _mm_mul_ps(dz, dz));
        }
        // Lanes the bound does not exclude (NaN included, as in the sinks' own test).
        const __m128 bound = _mm_set1_ps(sink.bound());
        int candidates = _mm_movemask_ps(Sink::keeps_bound ? _mm_cmpngt_ps(s, bound) : _mm_cmpnge_ps(s, bound));
        if (candidates == 0) continue;
        alignas(16) float d[4];
        _mm_store_ps(d, s);
        for (int lane = 0; candidates != 0; ++lane, candidates >>= 1)
            if (candidates & 1) sink.offer(index[lane], d[lane], points + index[lane]);
    }
    for (; index != end; ++index) sink.offer(*index, distance_squared(query, points[*index]), points + *index);
}
#endif

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
