// Measuring the points of a leaf and offering them to what collects the results.
//
// A sink is any object with
//     static constexpr bool bound_is_inclusive;  // whether a point exactly at the bound may be kept
//     static constexpr bool filters_first_leaf;  // whether it offers the first-leaf filter
//     float bound() const;                       // no point beyond this (or at it) may be kept
//     void offer(std::uint64_t index, float squared_distance, const P* point);
// It decides itself what to keep; the scan may leave out a point only when the bound
// current at that moment excludes it, or, for a sink that offers the first-leaf
// filter, as first_leaf_filter.hpp describes. Every point offered comes with its full
// squared distance, so that a NaN distance reaches the sink as it is.
#ifndef QUORIX_QUERIES_DETAIL_LEAF_SCAN_HPP
#define QUORIX_QUERIES_DETAIL_LEAF_SCAN_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/kernels.hpp>
#include <quorix/queries/detail/distance_lanes.hpp>
#include <quorix/queries/detail/first_leaf_filter.hpp>
#include <quorix/queries/detail/point_lanes.hpp>
#include <quorix/queries/detail/simd.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Offers every point of a leaf, in index order.
template <class P, class Sink>
inline void scan_leaf(const std::uint64_t* index, const std::uint64_t* end, const P* points, const P& query,
                      Sink& sink) {
    for (; index != end; ++index) sink.offer(*index, distance_squared(query, points[*index]), points + *index);
}

#ifdef QUORIX_SSE2
// Four points at a time, one lane per point.
template <std::size_t N, class Sink>
inline void scan_leaf(const std::uint64_t* index, const std::uint64_t* end, const vector4f<N>* points,
                      const vector4f<N>& query, Sink& sink) {
    if constexpr (Sink::filters_first_leaf)
        if (sink.size() == 0 && scan_first_leaf(index, end, points, query, sink)) return;
    const query_lanes<N> q(query);
    for (; end - index >= 4; index += 4) offer_lanes(squared_distances_4(index, points, q), index, points, sink);
    for (; index != end; ++index) sink.offer(*index, distance_squared(query, points[*index]), points + *index);
}

// N-D points four at a time, one lane per point, each summed in full and bit for bit
// as distance_squared sums it (see distance_lanes.hpp).
template <class Sink>
inline void scan_leaf(const std::uint64_t* index, const std::uint64_t* end, const vectorNf* points,
                      const vectorNf& query, Sink& sink) {
    const std::size_t dimension = query.size();
    const float* const q = query.data().begin();
    for (; end - index >= 4; index += 4) {
        const float* const point[4] = {points[index[0]].data().begin(), points[index[1]].data().begin(),
                                       points[index[2]].data().begin(), points[index[3]].data().begin()};
        offer_lanes(distance_squared_lanes(q, point, dimension), index, points, sink);
    }
    for (; index != end; ++index) sink.offer(*index, distance_squared(query, points[*index]), points + *index);
}
#endif

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
