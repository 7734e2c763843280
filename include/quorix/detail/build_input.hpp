// The builder's check of its input: what no tree can hold is refused before any work.
#ifndef QUORIX_DETAIL_BUILD_INPUT_HPP
#define QUORIX_DETAIL_BUILD_INPUT_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/thread_runner.hpp>

namespace Quorix {
namespace detail {

// The first point of [begin, end) that no tree can hold, or `end`.
template <class P>
std::size_t first_unfit_point(const std::vector<P>& points, std::size_t begin, std::size_t end, std::size_t dimension) {
    using traits = point_traits<P>;
    for (std::size_t i = begin; i < end; ++i) {
        if (traits::dimension(points[i]) != dimension) return i;
        const float* c = traits::coordinates(points[i]);
        for (std::size_t k = 0; k < dimension; ++k)
            if (!std::isfinite(c[k])) return i;
    }
    return end;
}

// Throws std::invalid_argument naming coordinate k of point i, `value`, not finite.
[[noreturn]] inline void throw_non_finite_coordinate(std::size_t i, std::size_t k, float value) {
    throw std::invalid_argument("build_tree: point " + std::to_string(i) + " has a non-finite coordinate " +
                                std::to_string(k) + " (" + std::to_string(value) + ")");
}

// Throws std::invalid_argument naming point i, which first_unfit_point found.
template <class P>
void throw_unfit_point(const std::vector<P>& points, std::size_t i, std::size_t dimension) {
    using traits = point_traits<P>;
    if (traits::dimension(points[i]) != dimension)
        throw std::invalid_argument("build_tree: point " + std::to_string(i) + " has " +
                                    std::to_string(traits::dimension(points[i])) + " coordinates, point 0 has " +
                                    std::to_string(dimension));
    const float* c = traits::coordinates(points[i]);
    for (std::size_t k = 0; k < dimension; ++k)
        if (!std::isfinite(c[k])) throw_non_finite_coordinate(i, k, c[k]);
}

// Throws std::invalid_argument naming the first point of a cloud that no tree can
// hold, if there is one; reads the points in order on the caller's thread.
template <class P>
void refuse_first_unfit_point(const std::vector<P>& points) {
    if (points.empty()) return;
    const std::size_t dimension = point_traits<P>::dimension(points.front());
    const std::size_t i = first_unfit_point(points, 0, points.size(), dimension);
    if (i != points.size()) throw_unfit_point(points, i, dimension);
}

// Throws std::invalid_argument for a leaf size of 0, which no tree can keep.
inline void validate_max_leaf_size(std::size_t max_leaf_size) {
    if (max_leaf_size == 0) throw std::invalid_argument("build_tree: max_leaf_size must be at least 1");
}

// Throws std::invalid_argument naming the first offending point: a non-finite
// coordinate would make boxes and splits meaningless, and N-D points of different
// dimension counts cannot share a tree. Large clouds are checked in stretches on up to
// `threads` threads; the earliest offence of all is named, as on one thread.
// Four-float points are checked as the builder copies them into its records
// (build_items.hpp), which reads every coordinate anyway, with the same message.
template <class P>
void validate_build_input(const std::vector<P>& points, std::size_t max_leaf_size, std::size_t threads = 1) {
    using traits = point_traits<P>;
    validate_max_leaf_size(max_leaf_size);
    if constexpr (!traits::fixed_dimension) {
        if (points.empty()) return;
        const std::size_t dimension = traits::dimension(points.front());
        const std::size_t count = points.size();
        std::size_t first = count;
        std::mutex first_mutex;
        run_parallel_ranges(count, threads, parallel_build_min_points, [&](std::size_t begin, std::size_t end) {
            const std::size_t found = first_unfit_point(points, begin, end, dimension);
            if (found == end) return;
            const std::lock_guard<std::mutex> lock(first_mutex);
            first = std::min(first, found);
        });
        if (first != count) throw_unfit_point(points, first, dimension);
    }
}

}  // namespace detail
}  // namespace Quorix

#endif
