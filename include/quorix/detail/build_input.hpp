// The builder's check of its input: what no tree can hold is refused before any work.
#ifndef QUORIX_DETAIL_BUILD_INPUT_HPP
#define QUORIX_DETAIL_BUILD_INPUT_HPP

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <quorix/detail/point_traits.hpp>

namespace Quorix {
namespace detail {

// Throws std::invalid_argument naming the first offending point: a non-finite
// coordinate would make boxes and splits meaningless, and N-D points of different
// dimension counts cannot share a tree.
template <class P>
void validate_build_input(const std::vector<P>& points, std::size_t max_leaf_size) {
    using traits = point_traits<P>;
    if (max_leaf_size == 0) throw std::invalid_argument("build_tree: max_leaf_size must be at least 1");
    if (points.empty()) return;
    const std::size_t dimension = traits::dimension(points.front());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (traits::dimension(points[i]) != dimension)
            throw std::invalid_argument("build_tree: point " + std::to_string(i) + " has " +
                                        std::to_string(traits::dimension(points[i])) + " coordinates, point 0 has " +
                                        std::to_string(dimension));
        const float* c = traits::coordinates(points[i]);
        for (std::size_t k = 0; k < dimension; ++k)
            if (!std::isfinite(c[k]))
                throw std::invalid_argument("build_tree: point " + std::to_string(i) + " has a non-finite coordinate " +
                                            std::to_string(k) + " (" + std::to_string(c[k]) + ")");
    }
}

}  // namespace detail
}  // namespace Quorix

#endif
