// Distance kernels shared by every query, so the same pair of points yields the same
// single-precision squared distance whichever query measures it.
//
// Arithmetic is single precision throughout: each term is d = a[k] - b[k], then d * d,
// and a sum starts at 0 and adds one term at a time in coordinate order. Nothing here
// may be contracted into fused multiply-adds (the project builds with
// -ffp-contract=off). A squared distance is "beyond" a bound only when it is strictly
// greater, so NaN is never beyond.
#ifndef QUORIX_KERNELS_HPP
#define QUORIX_KERNELS_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/bounding_box.hpp>
#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>
#include <tessary/solids/sphere.hpp>

namespace Quorix {

// Number of coordinates of a point.
template <std::size_t N>
constexpr std::size_t dimension_of(const vector4f<N>&) noexcept {
    return N;
}
inline std::size_t dimension_of(const vectorNf& p) noexcept { return p.size(); }

namespace detail {

inline float squared_difference(float a, float b) noexcept {
    const float d = a - b;
    return d * d;
}

// The coordinate of the box nearest to x.
inline float clamp_to(float x, float lower, float upper) noexcept {
    if (x >= lower) return x > upper ? upper : x;
    return lower;  // below the box, or NaN
}

// The coordinate of the box corner farthest from x; the middle takes the lower side,
// and a comparison with a NaN the upper. Compared in double, where x * 2 is exact and
// cannot overflow and lower + upper rounds only when one corner dwarfs the other: in
// single precision both overflow for huge coordinates and could pick the nearer
// corner, and a box would then count as inside a sphere that some of its points are
// not. Infinite coordinates compare as they would in single precision.
inline float farthest_of(float x, float lower, float upper) noexcept {
    return static_cast<double>(x) * 2.0 >= static_cast<double>(lower) + static_cast<double>(upper) ? lower : upper;
}

}  // namespace detail

// ---------------------------------------------------------------- four-float points

inline float distance_squared(const vector4f<2>& a, const vector4f<2>& b) noexcept {
    const float dx = detail::squared_difference(a[0], b[0]);
    const float dy = detail::squared_difference(a[1], b[1]);
    return dx + dy;
}

inline float distance_squared(const vector4f<3>& a, const vector4f<3>& b) noexcept {
    const float dx = detail::squared_difference(a[0], b[0]);
    const float dy = detail::squared_difference(a[1], b[1]);
    const float dz = detail::squared_difference(a[2], b[2]);
    return (dx + dy) + dz;
}

// The point of `box` nearest to `p`; the padding floats of the result are 0.
template <std::size_t N>
inline vector4f<N> closest_point(const BoundingBox<vector4f<N>>& box, const vector4f<N>& p) noexcept {
    vector4f<N> c;
    for (std::size_t k = 0; k < N; ++k) c[k] = detail::clamp_to(p[k], box.lower[k], box.upper[k]);
    return c;
}

namespace detail {

// The sum over the first N coordinates of (x[k] - pick(x[k], lower[k], upper[k]))^2 in
// coordinate order, starting from the first term as distance_squared does. Picking
// every coordinate before the first term lets the compares and the arithmetic
// overlap.
template <std::size_t N, class Pick>
inline float box_sum(const float* x, const float* lower, const float* upper, Pick pick) noexcept {
    float picked[N];
    for (std::size_t k = 0; k < N; ++k) picked[k] = pick(x[k], lower[k], upper[k]);
    float s = squared_difference(x[0], picked[0]);
    for (std::size_t k = 1; k < N; ++k) s += squared_difference(x[k], picked[k]);
    return s;
}

}  // namespace detail

// distance_squared(p, closest_point(box, p)): the squared distance from `p` to the
// nearest point of `box` (0 inside it), without making the clamped point.
template <std::size_t N>
inline float box_distance_squared(const BoundingBox<vector4f<N>>& box, const vector4f<N>& p) noexcept {
    return detail::box_sum<N>(p.data, box.lower.data, box.upper.data, detail::clamp_to);
}

// The bounded forms below have the signature of the N-D ones, so that a search can be
// written once for every point type. Two or three terms are not worth an early exit:
// the four-float forms always return the full sum, which is beyond `bound` exactly
// when a partial sum would have been.
inline float distance_squared_bounded(const vector4f<2>& a, const vector4f<2>& b, float) noexcept {
    return distance_squared(a, b);
}
inline float distance_squared_bounded(const vector4f<3>& a, const vector4f<3>& b, float) noexcept {
    return distance_squared(a, b);
}

template <std::size_t N>
inline float box_distance_squared_bounded(const BoundingBox<vector4f<N>>& box, const vector4f<N>& p, float) noexcept {
    return box_distance_squared(box, p);
}

// The squared distance from `p` to the corner of `box` farthest from it.
template <std::size_t N>
inline float farthest_corner_distance_squared_bounded(const BoundingBox<vector4f<N>>& box, const vector4f<N>& p,
                                                      float) noexcept {
    return detail::box_sum<N>(p.data, box.lower.data, box.upper.data, detail::farthest_of);
}

// ---------------------------------------------------------------- N-D points
//
// The loops take four coordinates per step, then the remaining ones singly; the terms
// are still added one at a time in coordinate order, so the results equal those of
// the plain loop.

inline float distance_squared(const vectorNf& a, const vectorNf& b) noexcept {
    const std::size_t n = a.size();
    const float* x = a.data().begin();
    const float* y = b.data().begin();
    float s = 0.0f;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s += detail::squared_difference(x[k], y[k]);
        s += detail::squared_difference(x[k + 1], y[k + 1]);
        s += detail::squared_difference(x[k + 2], y[k + 2]);
        s += detail::squared_difference(x[k + 3], y[k + 3]);
    }
    for (; k < n; ++k) s += detail::squared_difference(x[k], y[k]);
    return s;
}

// The squared distance, or a partial sum of it that is already beyond `bound`. The
// bound is tested before every term, so a negative bound returns 0 at once.
inline float distance_squared_bounded(const vectorNf& a, const vectorNf& b, float bound) noexcept {
    const std::size_t n = a.size();
    const float* x = a.data().begin();
    const float* y = b.data().begin();
    float s = 0.0f;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        if (s > bound) return s;
        s += detail::squared_difference(x[k], y[k]);
        if (s > bound) return s;
        s += detail::squared_difference(x[k + 1], y[k + 1]);
        if (s > bound) return s;
        s += detail::squared_difference(x[k + 2], y[k + 2]);
        if (s > bound) return s;
        s += detail::squared_difference(x[k + 3], y[k + 3]);
    }
    for (; k < n; ++k) {
        if (s > bound) return s;
        s += detail::squared_difference(x[k], y[k]);
    }
    return s;
}

// A new vector with as many coordinates as the box has; its storage is aligned.
inline vectorNf closest_point(const BoundingBox<vectorNf>& box, const vectorNf& p) {
    const std::size_t n = box.lower.size();
    vectorNf c(n);
    for (std::size_t k = 0; k < n; ++k) c[k] = detail::clamp_to(p[k], box.lower[k], box.upper[k]);
    return c;
}

namespace detail {

// The sum over n coordinates of (x[k] - pick(x[k], lo[k], hi[k]))^2 in coordinate
// order, stopping as distance_squared_bounded does.
template <class Pick>
inline float box_sum_bounded(const float* x, const float* lo, const float* hi, std::size_t n, float bound,
                             Pick pick) noexcept {
    float s = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        if (s > bound) return s;
        s += squared_difference(x[k], pick(x[k], lo[k], hi[k]));
    }
    return s;
}

// The same over the coordinates of `p`, for an N-D box.
template <class Pick>
inline float box_sum_bounded(const BoundingBox<vectorNf>& box, const vectorNf& p, float bound, Pick pick) noexcept {
    return box_sum_bounded(p.data().begin(), box.lower.data().begin(), box.upper.data().begin(), p.size(), bound, pick);
}

// The squared distance from x to the nearest point of the box [lo, hi] over n
// coordinates, summed in full.
inline float box_distance_sum(const float* x, const float* lo, const float* hi, std::size_t n) noexcept {
    float s = 0.0f;
    for (std::size_t k = 0; k < n; ++k) s += squared_difference(x[k], clamp_to(x[k], lo[k], hi[k]));
    return s;
}

}  // namespace detail

// distance_squared(p, closest_point(box, p)) summed in full, without the clamped point.
inline float box_distance_squared(const BoundingBox<vectorNf>& box, const vectorNf& p) noexcept {
    return detail::box_distance_sum(p.data().begin(), box.lower.data().begin(), box.upper.data().begin(), p.size());
}

// distance_squared_bounded(p, closest_point(box, p), bound), without the clamped point:
// the same terms, added in the same order, with the same early exit.
inline float box_distance_squared_bounded(const BoundingBox<vectorNf>& box, const vectorNf& p, float bound) noexcept {
    return detail::box_sum_bounded(box, p, bound, detail::clamp_to);
}

// distance_squared_bounded(p, f, bound) for the corner f of `box` farthest from `p`,
// without making the corner.
inline float farthest_corner_distance_squared_bounded(const BoundingBox<vectorNf>& box, const vectorNf& p,
                                                      float bound) noexcept {
    return detail::box_sum_bounded(box, p, bound, detail::farthest_of);
}

// ---------------------------------------------------------------- spheres and boxes
//
// For every point type: the clamped point and the farthest corner are never
// materialised, so these allocate nothing and cannot fail, and give the answers of
// clamping the centre into the box (or taking the farthest corner) and measuring it.

// True when the box reaches into the closed sphere.
template <class P>
inline bool intersects(const Tessary::Solids::Sphere<P>& sphere, const BoundingBox<P>& box) noexcept {
    return !(box_distance_squared_bounded(box, sphere.center, sphere.squared_radius) > sphere.squared_radius);
}

// How a box lies to a closed sphere.
enum class box_position {
    outside,        // even the box's nearest point is beyond the sphere
    partly_inside,  // the box meets the sphere, but its farthest corner is beyond it
    inside,         // every point of the box is in the sphere
};

template <class P>
inline box_position position_of(const Tessary::Solids::Sphere<P>& sphere, const BoundingBox<P>& box) noexcept {
    const float r2 = sphere.squared_radius;
    if (box_distance_squared_bounded(box, sphere.center, r2) > r2) return box_position::outside;
    if (farthest_corner_distance_squared_bounded(box, sphere.center, r2) > r2) return box_position::partly_inside;
    return box_position::inside;
}

// 0 when box and sphere are disjoint, 1 when they meet; `contained` is set to 1 when
// the whole box lies inside the closed sphere, else to 0.
template <class P>
inline std::int32_t classify(const Tessary::Solids::Sphere<P>& sphere, const BoundingBox<P>& box,
                             std::int32_t& contained) noexcept {
    const box_position position = position_of(sphere, box);
    contained = position == box_position::inside ? 1 : 0;
    return position == box_position::outside ? 0 : 1;
}

}  // namespace Quorix

#endif
