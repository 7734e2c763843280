// The first-leaf filter, which a k-best list may offer (k_best.hpp), for the
// four-float points.
//
// While the list holds fewer than n records every point offered is kept, and once it
// is full most points of the same leaf that still get in push out one kept a moment
// before: in the leaf a search starts in, nearly every point is inserted, each moving
// the records behind it. When the list is still empty, the leaf's distances are
// measured first, and a value t that at least n of its candidates do not exceed is
// taken from them cheaply: the largest of the one or two smallest distances in each
// of the four lanes. Only the points not farther than t are then offered, in index
// order. Every point left out has at least n candidates of this leaf nearer than it,
// so it would have been dropped by the end of the leaf anyway: the records are the
// same, in the same order, ties included. When the leaf had more than n candidates the
// (n+1)-th would have set the bound to the n-th squared distance, so the bound is set
// so afterwards.
//
// A leaf with a NaN distance, too few or too many points, or a longer list is scanned
// as any other. The list's bound rule does not matter: a list that moves its bound
// when full reaches the same bound through its own offers.
#ifndef QUORIX_QUERIES_DETAIL_FIRST_LEAF_SCAN_HPP
#define QUORIX_QUERIES_DETAIL_FIRST_LEAF_SCAN_HPP

#include <cstddef>
#include <cstdint>
#include <limits>

#include <quorix/kernels.hpp>
#include <quorix/vector4f.hpp>

#include <quorix/queries/detail/point_lanes.hpp>
#include <quorix/queries/detail/simd.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

#ifdef QUORIX_SSE2

// The largest leaf whose distances are held at once.
constexpr std::size_t first_leaf_points = 64;

// The number of bits set in a four-lane mask.
inline std::size_t lanes_set(int mask) noexcept {
    static constexpr unsigned char count[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return count[mask & 15];
}

// The largest of four lanes.
inline float largest_lane(__m128 v) noexcept {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    return _mm_cvtss_f32(v);
}

// Scans the first leaf into the empty list `records` as described above, and returns
// true; returns false, having offered nothing, where the filter does not apply (the
// caller then scans the leaf as any other).
template <std::size_t N, class Records>
bool scan_first_leaf(const std::uint64_t* index, const std::uint64_t* end, const vector4f<N>* points,
                     const vector4f<N>& query, Records& records) {
    const std::size_t count = static_cast<std::size_t>(end - index);
    const std::uint64_t n = records.capacity();
    // One smallest distance a lane gives four candidates, two give eight.
    const std::size_t per_lane = n <= 4 ? 1 : 2;
    if (n < 2 || n > 8 || count < 4 * per_lane + n || count > first_leaf_points) return false;

    alignas(16) float distance[first_leaf_points];
    const query_lanes<N> q(query);
    const __m128 bound = _mm_set1_ps(records.bound());
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 unordered = _mm_setzero_ps();
    __m128 smallest = infinity;  // per lane, the smallest candidate distance
    __m128 second = infinity;    // per lane, the second smallest
    std::size_t candidates = 0;
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m128 s = squared_distances_4(index + j, points, q);
        _mm_store_ps(distance + j, s);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(s, s));
        // The list's own test: a point is a candidate unless it is at or beyond the bound.
        const __m128 candidate = _mm_cmpnge_ps(s, bound);
        candidates += lanes_set(_mm_movemask_ps(candidate));
        const __m128 c = _mm_or_ps(_mm_and_ps(candidate, s), _mm_andnot_ps(candidate, infinity));
        second = _mm_min_ps(second, _mm_max_ps(smallest, c));
        smallest = _mm_min_ps(smallest, c);
    }
    bool has_nan = _mm_movemask_ps(unordered) != 0;
    const float r2 = records.bound();
    for (; j < count; ++j) {
        distance[j] = distance_squared(query, points[index[j]]);
        has_nan = has_nan || distance[j] != distance[j];
        candidates += !(distance[j] >= r2);
    }
    // t is finite only when each of its four or eight lanes held a candidate, each a
    // different point.
    const float t = largest_lane(per_lane == 1 ? smallest : second);
    if (has_nan || candidates <= n || !(t < std::numeric_limits<float>::infinity())) {
        for (j = 0; j < count; ++j) records.offer(index[j], distance[j], points + index[j]);
        return true;
    }
    const __m128 most = _mm_set1_ps(t);
    for (j = 0; j + 4 <= count; j += 4) {
        int kept = _mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(distance + j), most));
        for (std::size_t lane = j; kept != 0; ++lane, kept >>= 1)
            if (kept & 1) records.offer(index[lane], distance[lane], points + index[lane]);
    }
    for (; j < count; ++j)
        if (distance[j] <= t) records.offer(index[j], distance[j], points + index[j]);
    records.bound_to_last();
    return true;
}

#endif

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
