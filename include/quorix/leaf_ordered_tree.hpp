// A kd-tree whose points are stored in the order of its leaves.
//
//     auto ordered = Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(std::move(points));
//     Quorix::Queries::nclosest::search_exact(ordered.tree, query, settings, found, stack);
//     for (const auto& record : found) use(ordered.source_index[record.index], record.squared_distance);
//
// The tree has exactly the shape build_tree gives the same points with the same
// options (the same nodes in the same order, the same splits and boxes), but its
// points are renumbered: the depth-first sequence of leaves holds 0, 1, 2, ... n - 1,
// each leaf one ascending range, and within a leaf the points keep the order of
// build_tree's (ascending) index list. A search then reads each leaf's points from
// one stretch of memory instead of from all over the cloud, which makes searches
// markedly faster on large clouds (most for sphere searches, and for N-D points,
// whose coordinates are allocated one point at a time: they are allocated here in
// leaf order). Queries answered in leaf order gain again.
//
// The queries are unchanged: a record's `index` and `point` name the point in
// `tree.points`, and `source_index[record.index]` is the position of that point in
// the cloud that was passed in. The batch queries take a LeafOrderedTree and return
// the caller's indices directly.
//
// Memory: the points are moved in. Four-float points are rewritten in place from the
// builder's records, which hold them in leaf order once the tree is built (where a
// point's padding floats are not all zero, they are rearranged in place on one
// thread, or on more copied into a new array, the old one freed before returning).
// N-D points are copied one by one into a new array, so for a moment their
// coordinates exist twice. `source_index` takes 8 bytes a point.
#ifndef QUORIX_LEAF_ORDERED_TREE_HPP
#define QUORIX_LEAF_ORDERED_TREE_HPP

#include <cstdint>
#include <utility>
#include <vector>

#include <quorix/build_options.hpp>
#include <quorix/detail/build_input.hpp>
#include <quorix/detail/leaf_order.hpp>
#include <quorix/detail/parallel_tree_builder.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>

namespace Quorix {

template <class P, class Policy>
struct LeafOrderedTree {
    KdTree<P, Policy> tree;                   // points stored in leaf order
    std::vector<std::uint64_t> source_index;  // tree index -> the caller's index
};

// Builds the leaf-ordered tree of `points` (moved in). Throws what build_tree throws,
// for the same input.
template <class Policy, class P>
LeafOrderedTree<P, Policy> build_leaf_ordered_tree(std::vector<P> points, const BuildOptions& options = {}) {
    detail::validate_build_input(points, options.max_leaf_size, options.threads);
    LeafOrderedTree<P, Policy> ordered;
    bool placed = false;
    std::vector<KdTreeNode<P>> nodes =
        detail::build_node_block<Policy>(points, options, detail::parallel_build_min_points,
                                         [&](const auto& builder, std::vector<KdTreeNode<P>>& block) {
                                             placed = detail::leaf_order_from_build_records(
                                                 block, builder, points, ordered.source_index, options.threads);
                                         });
    if (!placed) {
        ordered.source_index = detail::renumber_in_leaf_order(nodes, points.size());
        points = detail::points_in_order(std::move(points), ordered.source_index, options.threads);
    }
    ordered.tree.points = std::move(points);
    ordered.tree.adopt_nodes(std::move(nodes));
    return ordered;
}

}  // namespace Quorix

#endif
