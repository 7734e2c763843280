// The order in which a batch answers its queries: by the depth-first rank of the leaf
// each query descends to, and within one leaf in the caller's order. Consecutive
// queries then read the same or neighbouring nodes and points, which are still in
// cache; each query's answer is independent of the others, so the order changes the
// time taken and nothing else.
#ifndef QUORIX_QUERIES_DETAIL_LOCALITY_ORDER_HPP
#define QUORIX_QUERIES_DETAIL_LOCALITY_ORDER_HPP

#include <cstddef>
#include <vector>

#include <quorix/detail/thread_runner.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Positions 0 .. count - 1 of the caller's queries, in the order to answer them.
// leaves_of(begin, end, leaf) gives in leaf[0 .. end - begin) the rank, below
// leaf_count, of the leaf each query of [begin, end) descends to; where
// `leaf_in_order` is given, it receives the leaf of each query in that order. The
// descents run on the plan's workers, a chunk of queries at a time, each worker with
// its own copy of leaves_of (which may keep what it found from one chunk to the
// next); the counting sort runs on the caller's thread.
template <class LeavesOf>
std::vector<std::size_t> locality_order(std::size_t leaf_count, const Quorix::detail::chunk_plan& plan,
                                        LeavesOf leaves_of, std::vector<std::size_t>* leaf_in_order = nullptr) {
    const std::size_t count = plan.item_count;
    std::vector<std::size_t> leaf_of_query(count);
    Quorix::detail::run_chunks(plan, [&](std::size_t) {
        return [&, find = leaves_of](std::size_t, std::size_t begin, std::size_t end) mutable {
            find(begin, end, leaf_of_query.data() + begin);
        };
    });

    // Counting sort by leaf: stable, so the queries of one leaf keep the caller's order.
    std::vector<std::size_t> first_slot(leaf_count + 1, 0);
    for (std::size_t q = 0; q < count; ++q) ++first_slot[leaf_of_query[q] + 1];
    for (std::size_t leaf = 1; leaf < first_slot.size(); ++leaf) first_slot[leaf] += first_slot[leaf - 1];
    std::vector<std::size_t> order(count);
    for (std::size_t q = 0; q < count; ++q) order[first_slot[leaf_of_query[q]]++] = q;
    if (leaf_in_order != nullptr) {
        leaf_in_order->resize(count);
        for (std::size_t i = 0; i < count; ++i) (*leaf_in_order)[i] = leaf_of_query[order[i]];
    }
    return order;
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
