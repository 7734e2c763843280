// How the builder shapes a tree and how many threads it may use.
//
//     Quorix::BuildOptions options;
//     options.child_order = Quorix::ChildOrder::upper_first;  // for approximate searches
//     options.threads = 2;
//     auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(std::move(points), options);
#ifndef QUORIX_BUILD_OPTIONS_HPP
#define QUORIX_BUILD_OPTIONS_HPP

#include <cstddef>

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

struct BuildOptions {
    // Every leaf holds at most this many points; at least 1.
    std::size_t max_leaf_size = default_max_leaf_size;
    ChildOrder child_order = ChildOrder::lower_first;
    // Threads that build, the caller's included; 0 or 1 builds on the caller's thread
    // alone. The tree is the same, node for node, whatever the count.
    std::size_t threads = 1;
};

}  // namespace Quorix

#endif
