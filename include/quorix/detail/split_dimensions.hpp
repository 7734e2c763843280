// The two ways a split rule picks the coordinate to split a node's points on.
#ifndef QUORIX_DETAIL_SPLIT_DIMENSIONS_HPP
#define QUORIX_DETAIL_SPLIT_DIMENSIONS_HPP

#include <cstddef>

#include <quorix/bounding_box.hpp>
#include <quorix/detail/build_items.hpp>
#include <quorix/detail/point_traits.hpp>

namespace Quorix {
namespace detail {

// The coordinate in which `box` is widest; the first of equally wide ones.
template <class P>
std::size_t widest_dimension(const BoundingBox<P>& box, std::size_t dimension) {
    using traits = point_traits<P>;
    const float* lower = traits::coordinates(box.lower);
    const float* upper = traits::coordinates(box.upper);
    std::size_t best = 0;
    float widest = -1.0f;
    for (std::size_t k = 0; k < dimension; ++k) {
        const float extent = upper[k] - lower[k];
        if (extent > widest) {
            widest = extent;
            best = k;
        }
    }
    return best;
}

// The coordinate in which the records at [lo, hi), enclosed by `box`, vary most; the
// first of equal ones.
template <class Items, class P>
std::size_t highest_variance_dimension(const Items& items, const BoundingBox<P>& box, std::size_t lo, std::size_t hi) {
    using traits = point_traits<P>;
    const float* lower = traits::coordinates(box.lower);
    const float* upper = traits::coordinates(box.upper);
    std::size_t best = 0;
    double highest = -1.0;
    const double count = static_cast<double>(hi - lo);
    for (std::size_t k = 0; k < items.dimension(); ++k) {
        // Measured from the middle of the box: far from the origin, the squares of
        // the raw coordinates would swamp the variance in rounding.
        const double origin = 0.5 * (static_cast<double>(lower[k]) + static_cast<double>(upper[k]));
        double sum = 0.0, sum_squares = 0.0;
        for (std::size_t i = lo; i < hi; ++i) {
            const double v = items.key_at(i, k) - origin;
            sum += v;
            sum_squares += v * v;
        }
        const double mean = sum / count;
        const double variance = sum_squares / count - mean * mean;
        if (variance > highest) {
            highest = variance;
            best = k;
        }
    }
    return best;
}

}  // namespace detail
}  // namespace Quorix

#endif
