// Renumbering a built tree's points in the order of its leaves: the depth-first
// sequence of leaves then names 0, 1, 2, ... and each leaf one ascending range, so a
// leaf's points lie side by side in the point array.
#ifndef QUORIX_DETAIL_LEAF_ORDER_HPP
#define QUORIX_DETAIL_LEAF_ORDER_HPP

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <quorix/detail/parallel_tasks.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace detail {

// Gives the points of a block's leaves new numbers, in the block's (depth-first) order
// and within a leaf in its index order, and rewrites the leaves' index lists in place.
// Returns the old number of each new one.
template <class P>
std::vector<std::uint64_t> renumber_in_leaf_order(std::vector<KdTreeNode<P>>& nodes, std::size_t point_count) {
    std::vector<std::uint64_t> source_index(point_count);
    std::uint64_t next = 0;
    for (KdTreeNode<P>& node : nodes) {
        if (node.first_child) continue;
        for (std::uint64_t& index : node.indices) {
            source_index[next] = index;
            index = next++;
        }
    }
    return source_index;
}

// The points rearranged so that element k is points[source_index[k]]; the old array
// is freed before returning. N-D points are copied one after the other on the caller's
// thread, so that the storage of each is allocated in the new order and consecutive
// points lie together; four-float points are copied in stretches on up to `threads`
// threads.
template <class P>
std::vector<P> points_in_order(std::vector<P>&& points, const std::vector<std::uint64_t>& source_index,
                               std::size_t threads = 1) {
    const std::vector<P> old = std::move(points);
    std::vector<P> ordered;
    if constexpr (point_traits<P>::fixed_dimension) {
        ordered.resize(source_index.size());
        run_parallel_ranges(source_index.size(), threads, parallel_build_min_points,
                            [&](std::size_t begin, std::size_t end) {
                                for (std::size_t k = begin; k < end; ++k) ordered[k] = old[source_index[k]];
                            });
    } else {
        ordered.reserve(source_index.size());
        for (const std::uint64_t i : source_index) ordered.push_back(old[i]);
    }
    return ordered;
}

}  // namespace detail
}  // namespace Quorix

#endif
