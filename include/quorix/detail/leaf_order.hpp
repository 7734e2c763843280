// Renumbering a built tree's points in the order of its leaves: the depth-first
// sequence of leaves then names 0, 1, 2, ... and each leaf one ascending range, so a
// leaf's points lie side by side in the point array.
#ifndef QUORIX_DETAIL_LEAF_ORDER_HPP
#define QUORIX_DETAIL_LEAF_ORDER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/thread_runner.hpp>
#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace detail {

// Gives the points of a block's leaves new numbers, in the block's (depth-first) order
// and within a leaf in its index order, and rewrites the leaves' index lists in place.
// Returns the old number of each new one.
template <class P>
std::vector<std::uint64_t> renumber_in_leaf_order(std::vector<KdTreeNode<P>>& nodes, std::size_t point_count) {
    // Filled by appending: a sized vector would be zeroed first, one more pass over it.
    std::vector<std::uint64_t> source_index;
    source_index.reserve(point_count);
    for (KdTreeNode<P>& node : nodes) {
        if (node.first_child) continue;
        for (std::uint64_t& index : node.indices) {
            const std::uint64_t next = source_index.size();
            source_index.push_back(index);
            index = next;
        }
    }
    return source_index;
}

// The leaf order taken straight from a built tree's build records, where they hold the
// points whole (four-float points whose padding is clear): renumbers the leaves' index
// lists as renumber_in_leaf_order does, sets `source_index` as it returns, and
// overwrites `points` with the points in the new order, read in one pass over the
// records instead of gathered from all over the cloud. `builder` is the tree_builder
// that built `nodes`, its records still alive. In a lower-first tree the records
// already stand in leaf order, so large clouds are copied in stretches on up to
// `threads` threads. Returns false, having changed nothing, where the records do not
// hold the points whole.
template <class P, class Builder>
bool leaf_order_from_build_records(std::vector<KdTreeNode<P>>& nodes, const Builder& builder, std::vector<P>& points,
                                   std::vector<std::uint64_t>& source_index, std::size_t threads = 1) {
    if constexpr (!point_traits<P>::fixed_dimension) {
        return false;
    } else {
        const auto& records = builder.records();
        if (!records.padding_clear()) return false;
        const std::size_t count = points.size();
        if (builder.lower_first()) {
            source_index.resize(count);  // the last step that may throw but the threads' start
            run_parallel_ranges(count, threads, parallel_build_min_points, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    source_index[k] = records.index_at(k);
                    points[k] = records.point_at(k);
                }
            });
            std::uint64_t next = 0;
            for (KdTreeNode<P>& node : nodes) {
                if (node.first_child) continue;
                for (std::uint64_t& index : node.indices) index = next++;
            }
            return true;
        }
        source_index.clear();
        source_index.reserve(count);  // the last step that may throw
        std::size_t end = count;      // the next leaf's records end here: the ranges descend
        for (KdTreeNode<P>& node : nodes) {
            if (node.first_child) continue;
            const std::size_t leaf_size = node.indices.size();
            const std::size_t first = end - leaf_size;
            for (std::size_t j = 0; j < leaf_size; ++j) {
                const std::size_t next = source_index.size();
                source_index.push_back(records.index_at(first + j));
                points[next] = records.point_at(first + j);
                node.indices[j] = next;
            }
            end = first;
        }
        return true;
    }
}

// Rearranges `points` in place so that element k becomes the old points[source_index[k]],
// a permutation: each cycle of it is followed once, one point held aside, so no second
// array is allocated (its fresh pages would cost more than the moves themselves).
template <class P>
void permute_in_place(std::vector<P>& points, const std::vector<std::uint64_t>& source_index) {
    // A byte a point: cheaper to set and test than a packed bit, and still small.
    const std::unique_ptr<bool[]> placed(new bool[points.size()]());
    for (std::size_t start = 0; start < points.size(); ++start) {
        if (placed[start]) continue;
        const P held = points[start];
        std::size_t k = start;
        for (;;) {
            placed[k] = true;
            const std::size_t from = static_cast<std::size_t>(source_index[k]);
            if (from == start) break;
            points[k] = points[from];
            k = from;
        }
        points[k] = held;
    }
}

// The points rearranged so that element k is points[source_index[k]], a permutation.
// Four-float points are rearranged in place on one thread, or copied into a new array
// in stretches on up to `threads` threads (the old one freed before returning). N-D
// points are copied one after the other on the caller's thread, so that the storage
// of each is allocated in the new order and consecutive points lie together.
template <class P>
std::vector<P> points_in_order(std::vector<P>&& points, const std::vector<std::uint64_t>& source_index,
                               std::size_t threads = 1) {
    const std::size_t count = source_index.size();
    if constexpr (point_traits<P>::fixed_dimension) {
        if (std::min(std::max<std::size_t>(threads, 1), count / parallel_build_min_points) <= 1) {
            std::vector<P> ordered = std::move(points);
            permute_in_place(ordered, source_index);
            return ordered;
        }
        const std::vector<P> old = std::move(points);
        std::vector<P> ordered(count);
        run_parallel_ranges(count, threads, parallel_build_min_points, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) ordered[k] = old[source_index[k]];
        });
        return ordered;
    } else {
        const std::vector<P> old = std::move(points);
        std::vector<P> ordered;
        ordered.reserve(count);
        for (const std::uint64_t i : source_index) ordered.push_back(old[i]);
        return ordered;
    }
}

}  // namespace detail
}  // namespace Quorix

#endif
