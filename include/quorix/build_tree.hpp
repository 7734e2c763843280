// Builds a kd-tree over a cloud of points.
//
//     auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(std::move(points));
//
// The tree keeps the points in the caller's order, so the index in a query's record is
// the caller's index. Nodes lie in one block in depth-first order (first child first)
// and each box is tight around the points of its subtree. Splitting is by count, so
// every leaf holds at most `max_leaf_size` points and the depth is about
// log2(n / max_leaf_size), also for clouds full of duplicates. (N-D points with no
// coordinates cannot be split: they all go into one leaf.) What each split policy
// does is in detail/split_rules.hpp; the options are in build_options.hpp.
//
// With BuildOptions::threads above 1 the builder splits the top of the tree and builds
// its subtrees on that many threads at once (the caller's included), for clouds large
// enough to share out; the tree is the same, node for node and bit for bit, as the one
// built on one thread. An exception on any thread is rethrown on the caller's thread
// once all have ended, and nothing of the tree is kept.
//
// For trees whose points are stored in the order of their leaves, see
// leaf_ordered_tree.hpp.
#ifndef QUORIX_BUILD_TREE_HPP
#define QUORIX_BUILD_TREE_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include <quorix/build_options.hpp>
#include <quorix/detail/build_input.hpp>
#include <quorix/detail/parallel_tree_builder.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>

namespace Quorix {

// Builds a tree over `points` (moved in, kept in order) as `options` asks. Throws
// std::invalid_argument naming the first offending point for a non-finite coordinate
// or, for N-D points, a dimension count that differs from the first point's; and for
// a max_leaf_size of 0.
template <class Policy, class P>
KdTree<P, Policy> build_tree(std::vector<P> points, const BuildOptions& options) {
    detail::validate_build_input(points, options.max_leaf_size, options.threads);
    KdTree<P, Policy> tree;
    tree.adopt_nodes(detail::build_node_block<Policy>(points, options));
    tree.points = std::move(points);  // a vector's move keeps its elements where they are
    return tree;
}

// The same, on the caller's thread, with leaves of at most `max_leaf_size` points and
// children ordered by `order`.
template <class Policy, class P>
KdTree<P, Policy> build_tree(std::vector<P> points, std::size_t max_leaf_size = default_max_leaf_size,
                             ChildOrder order = ChildOrder::lower_first) {
    BuildOptions options;
    options.max_leaf_size = max_leaf_size;
    options.child_order = order;
    return build_tree<Policy>(std::move(points), options);
}

}  // namespace Quorix

#endif
