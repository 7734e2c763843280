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
// does is in detail/split_rules.hpp.
#ifndef QUORIX_BUILD_TREE_HPP
#define QUORIX_BUILD_TREE_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include <quorix/detail/build_input.hpp>
#include <quorix/detail/tree_builder.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>

namespace Quorix {

// The leaf size the builder uses unless told otherwise. Median splits leave between
// half of it and all of it in each leaf: enough points that the walk visits few nodes
// and the leaf scan runs four points at a time, few enough that a leaf stays cheap to
// scan and the index small.
constexpr std::size_t default_max_leaf_size = 32;

// Which side of its split value an inner node's first child holds.
//
// The exact search enters the first child first when the query's coordinate is at or
// below the split value, and the approximate search descends into the first child
// when the coordinate is above it. So with `lower_first` the exact search walks to
// the query's own side first (its fastest order), and with `upper_first` the
// approximate search does (which its leaf budget and epsilon need to give good
// neighbours early). Results are correct either way: the order only decides the work
// done, which of several equally distant points comes first, and what an approximate
// search with a budget or epsilon finds.
enum class ChildOrder {
    lower_first,  // first child: the points at or below the split value
    upper_first,  // first child: the points at or above the split value
};

// Builds a tree over `points` (moved in, kept in order) whose leaves hold at most
// `max_leaf_size` points, its children ordered by `order`. Throws std::invalid_argument
// naming the first offending point for a non-finite coordinate or, for N-D points, a
// dimension count that differs from the first point's; and for a max_leaf_size of 0.
template <class Policy, class P>
KdTree<P, Policy> build_tree(std::vector<P> points, std::size_t max_leaf_size = default_max_leaf_size,
                             ChildOrder order = ChildOrder::lower_first) {
    detail::validate_build_input(points, max_leaf_size);
    KdTree<P, Policy> tree;
    {
        detail::tree_builder<P, Policy> builder(points, max_leaf_size, order == ChildOrder::lower_first);
        tree.adopt_nodes(builder.build());
    }
    tree.points = std::move(points);  // a vector's move keeps its elements where they are
    return tree;
}

}  // namespace Quorix

#endif
