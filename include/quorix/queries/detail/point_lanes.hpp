// Squared distances from one query to four of the four-float points at once, one SSE2
// lane per point, and offering such a group to a sink (leaf_scan.hpp). Each lane forms
// the same single-precision terms in the same order as distance_squared, so every lane
// is bit for bit the kernel's result.
#ifndef QUORIX_QUERIES_DETAIL_POINT_LANES_HPP
#define QUORIX_QUERIES_DETAIL_POINT_LANES_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/queries/detail/simd.hpp>
#include <quorix/vector4f.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

#ifdef QUORIX_SSE2

// The query's coordinates, each in all four lanes.
template <std::size_t N>
struct query_lanes {
    explicit query_lanes(const vector4f<N>& query) noexcept
        : x(_mm_set1_ps(query[0])), y(_mm_set1_ps(query[1])), z(_mm_set1_ps(N == 3 ? query[2] : 0.0f)) {}
    __m128 x, y, z;
};

// The squared distances from the query to the four points index[0..3], one lane each.
template <std::size_t N>
inline __m128 squared_distances_4(const std::uint64_t* index, const vector4f<N>* points,
                                  const query_lanes<N>& q) noexcept {
    const __m128 p0 = _mm_loadu_ps(points[index[0]].data);
    const __m128 p1 = _mm_loadu_ps(points[index[1]].data);
    const __m128 p2 = _mm_loadu_ps(points[index[2]].data);
    const __m128 p3 = _mm_loadu_ps(points[index[3]].data);
    const __m128 xy01 = _mm_unpacklo_ps(p0, p1);  // x0 x1 y0 y1
    const __m128 xy23 = _mm_unpacklo_ps(p2, p3);  // x2 x3 y2 y3
    const __m128 dx = _mm_sub_ps(q.x, _mm_movelh_ps(xy01, xy23));
    const __m128 dy = _mm_sub_ps(q.y, _mm_movehl_ps(xy23, xy01));
    __m128 s = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
    if (N == 3) {
        const __m128 zw01 = _mm_unpackhi_ps(p0, p1);  // z0 z1 w0 w1
        const __m128 zw23 = _mm_unpackhi_ps(p2, p3);
        const __m128 dz = _mm_sub_ps(q.z, _mm_movelh_ps(zw01, zw23));
        s = _mm_add_ps(s, _mm_mul_ps(dz, dz));
    }
    return s;
}

// Offers the points of four lanes of squared distances `s`, in lane order, each against
// the bound current at that moment. A group whose points the bound all excludes is
// skipped with one test; a sink's bound never grows, so no point of it could have been
// kept.
template <class P, class Sink>
inline void offer_lanes(__m128 s, const std::uint64_t* index, const P* points, Sink& sink) {
    // Lanes the bound does not exclude (NaN included, as in the sinks' own test).
    const __m128 bound = _mm_set1_ps(sink.bound());
    int candidates = _mm_movemask_ps(Sink::bound_is_inclusive ? _mm_cmpngt_ps(s, bound) : _mm_cmpnge_ps(s, bound));
    if (candidates == 0) return;
    alignas(16) float d[4];
    _mm_store_ps(d, s);
    for (int lane = 0; candidates != 0; ++lane, candidates >>= 1)
        if (candidates & 1) sink.offer(index[lane], d[lane], points + index[lane]);
}

#endif

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
