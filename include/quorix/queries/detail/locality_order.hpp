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
#include <quorix/queries/detail/leaf_locator.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Positions 0 .. count - 1 of the caller's queries, in the order to answer them.
// point_of(q) gives query q's point (a sphere's centre, for volume queries). The
// descents run on the plan's workers, the counting sort on the caller's thread.
template <class P, class PointOf>
std::vector<std::size_t> locality_order(const leaf_locator<P>& locator, const Quorix::detail::chunk_plan& plan,
                                        PointOf point_of) {
    const std::size_t count = plan.item_count;
    std::vector<std::size_t> leaf_of(count);
    Quorix::detail::run_chunks(plan, [&](std::size_t) {
        return [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q) leaf_of[q] = locator.leaf_of(point_of(q));
        };
    });

    // Counting sort by leaf: stable, so the queries of one leaf keep the caller's order.
    std::vector<std::size_t> first_slot(locator.leaf_count() + 1, 0);
    for (std::size_t q = 0; q < count; ++q) ++first_slot[leaf_of[q] + 1];
    for (std::size_t leaf = 1; leaf < first_slot.size(); ++leaf) first_slot[leaf] += first_slot[leaf - 1];
    std::vector<std::size_t> order(count);
    for (std::size_t q = 0; q < count; ++q) order[first_slot[leaf_of[q]]++] = q;
    return order;
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
