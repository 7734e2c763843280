// Squared distances from one N-D query to four N-D points at once, one SSE lane per
// point. Each lane adds its own point's terms one at a time in coordinate order,
// starting from 0 with coordinate 0, and forms every term as (query[k] - point[k])
// squared, exactly as distance_squared does: the four results are its results, bit
// for bit. What is gained is independence: four sums advance together instead of one
// sum waiting on each addition.
//
// The searches for nearest points sum every distance in full; the sphere search asks
// only whether a point is beyond the sphere, with the answer of the early exit.
#ifndef QUORIX_QUERIES_DETAIL_DISTANCE_LANES_HPP
#define QUORIX_QUERIES_DETAIL_DISTANCE_LANES_HPP

#include <cstddef>

#include <quorix/queries/detail/simd.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

#ifdef QUORIX_SSE2

// Adds (q - c)^2 to every lane of `s`: one coordinate of four points.
inline __m128 add_term(__m128 s, __m128 q, __m128 c) noexcept {
    const __m128 d = _mm_sub_ps(q, c);
    return _mm_add_ps(s, _mm_mul_ps(d, d));
}

// Lane j holds the squared distance from `query` to `point[j]`, over `dimension`
// coordinates. Each point is read through its own pointer; four coordinates of each
// are loaded together and transposed, the rest one by one.
inline __m128 distance_squared_lanes(const float* query, const float* const point[4], std::size_t dimension) noexcept {
    __m128 s = _mm_setzero_ps();
    std::size_t k = 0;
    for (; k + 4 <= dimension; k += 4) {
        __m128 c0 = _mm_loadu_ps(point[0] + k);
        __m128 c1 = _mm_loadu_ps(point[1] + k);
        __m128 c2 = _mm_loadu_ps(point[2] + k);
        __m128 c3 = _mm_loadu_ps(point[3] + k);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // c0 now holds coordinate k of the four points, and so on
        const __m128 q = _mm_loadu_ps(query + k);
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(0, 0, 0, 0)), c0);
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(1, 1, 1, 1)), c1);
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(2, 2, 2, 2)), c2);
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 3, 3)), c3);
    }
    for (; k < dimension; ++k)
        s = add_term(s, _mm_set1_ps(query[k]), _mm_setr_ps(point[0][k], point[1][k], point[2][k], point[3][k]));
    return s;
}

// Bit j is set when distance_squared_bounded(query, point[j], bound) is beyond
// `bound`, that is when any of its partial sums (0, the first term, the first two, ...,
// the full sum) is: the early exit returns the first partial sum beyond the bound.
// Without the early exit the answer would differ where a later term is NaN (an
// infinite coordinate minus an equal one), which turns the full sum into NaN.
inline int beyond_lanes(const float* query, const float* const point[4], std::size_t dimension, float bound) noexcept {
    const __m128 b = _mm_set1_ps(bound);
    __m128 s = _mm_setzero_ps();
    __m128 beyond = _mm_cmpgt_ps(s, b);
    std::size_t k = 0;
    for (; k + 4 <= dimension; k += 4) {
        __m128 c0 = _mm_loadu_ps(point[0] + k);
        __m128 c1 = _mm_loadu_ps(point[1] + k);
        __m128 c2 = _mm_loadu_ps(point[2] + k);
        __m128 c3 = _mm_loadu_ps(point[3] + k);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        const __m128 q = _mm_loadu_ps(query + k);
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(0, 0, 0, 0)), c0);
        beyond = _mm_or_ps(beyond, _mm_cmpgt_ps(s, b));
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(1, 1, 1, 1)), c1);
        beyond = _mm_or_ps(beyond, _mm_cmpgt_ps(s, b));
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(2, 2, 2, 2)), c2);
        beyond = _mm_or_ps(beyond, _mm_cmpgt_ps(s, b));
        s = add_term(s, _mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 3, 3)), c3);
        beyond = _mm_or_ps(beyond, _mm_cmpgt_ps(s, b));
    }
    for (; k < dimension; ++k) {
        s = add_term(s, _mm_set1_ps(query[k]), _mm_setr_ps(point[0][k], point[1][k], point[2][k], point[3][k]));
        beyond = _mm_or_ps(beyond, _mm_cmpgt_ps(s, b));
    }
    return _mm_movemask_ps(beyond);
}

#endif

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
