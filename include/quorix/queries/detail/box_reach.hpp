// Whether a node's box lies beyond a search sphere around a fixed query: the test a
// depth-first walk makes on every postponed subtree it takes from its stack.
//
// The answer is always box_distance_squared_bounded(box, query, r2) > r2. For the
// four-float points the query is loaded once per walk and the nearest point of the box
// is found for every coordinate at once; the squared terms are then added one at a
// time in coordinate order, as distance_squared adds them, so the sum is the kernel's
// bit for bit.
#ifndef QUORIX_QUERIES_DETAIL_BOX_REACH_HPP
#define QUORIX_QUERIES_DETAIL_BOX_REACH_HPP

#include <cstddef>

#include <quorix/queries/detail/simd.hpp>

#include <quorix/bounding_box.hpp>
#include <quorix/kernels.hpp>
#include <quorix/vector4f.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

template <class P>
class box_reach {
public:
    explicit box_reach(const P& query) noexcept : query_(query) {}

    bool beyond(const BoundingBox<P>& box, float r2) const noexcept {
        return box_distance_squared_bounded(box, query_, r2) > r2;
    }

private:
    const P& query_;
};

#ifdef QUORIX_SSE2
template <std::size_t N>
class box_reach<vector4f<N>> {
public:
    explicit box_reach(const vector4f<N>& query) noexcept : query_(_mm_loadu_ps(query.data)) {}

    bool beyond(const BoundingBox<vector4f<N>>& box, float r2) const noexcept {
        // clamp_to lane by lane: x >= lower ? (x > upper ? upper : x) : lower, where a
        // NaN x or a NaN lower takes lower and a NaN upper keeps x. min(upper, x) is
        // upper < x ? upper : x, which keeps x when either is NaN.
        const __m128 lower = _mm_loadu_ps(box.lower.data);
        const __m128 upper = _mm_loadu_ps(box.upper.data);
        const __m128 at_or_above_lower = _mm_cmpge_ps(query_, lower);
        const __m128 nearest = _mm_or_ps(_mm_and_ps(at_or_above_lower, _mm_min_ps(upper, query_)),
                                         _mm_andnot_ps(at_or_above_lower, lower));
        const __m128 d = _mm_sub_ps(query_, nearest);
        const __m128 terms = _mm_mul_ps(d, d);
        float s = _mm_cvtss_f32(terms) + _mm_cvtss_f32(_mm_shuffle_ps(terms, terms, _MM_SHUFFLE(1, 1, 1, 1)));
        if (N == 3) s += _mm_cvtss_f32(_mm_movehl_ps(terms, terms));
        return s > r2;
    }

private:
    __m128 query_;
};
#endif

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
