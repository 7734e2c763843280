// Leaf-ordered trees over the shared clouds, built once per process, beside the
// caller-order trees of datasets.hpp: the same nodes, the points stored in the order
// of the leaves, and the map back to the cloud's indices.
//
//     const auto& ordered = quorix_bench::cached_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(points);
//     // search ordered.tree; ordered.source_index[record.index] is the cloud's index
#ifndef QUORIX_BENCH_SUPPORT_LEAF_ORDERED_HPP
#define QUORIX_BENCH_SUPPORT_LEAF_ORDERED_HPP

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/quorix.hpp>

namespace quorix_bench {

template <class Policy, class P>
const Quorix::LeafOrderedTree<P, Policy>& cached_leaf_ordered_tree(
    const std::vector<P>& points, std::size_t max_leaf_size = Quorix::default_max_leaf_size) {
    static std::map<std::pair<const std::vector<P>*, std::size_t>, std::unique_ptr<Quorix::LeafOrderedTree<P, Policy>>>
        cache;
    auto& slot = cache[std::make_pair(&points, max_leaf_size)];
    if (!slot) {
        Quorix::BuildOptions options;
        options.max_leaf_size = max_leaf_size;
        slot.reset(new Quorix::LeafOrderedTree<P, Policy>(
            Quorix::build_leaf_ordered_tree<Policy>(std::vector<P>(points), options)));
    }
    return *slot;
}

}  // namespace quorix_bench

#endif
