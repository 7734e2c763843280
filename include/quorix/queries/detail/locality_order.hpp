// The order in which a batch answers its queries: by the depth-first rank of the leaf
// each query descends to, and within one leaf in the caller's order. Consecutive
// queries then read the same or neighbouring nodes and points, which are still in
// cache; each query's answer is independent of the others, so the order changes the
// time taken and nothing else.
#ifndef QUORIX_QUERIES_DETAIL_LOCALITY_ORDER_HPP
#define QUORIX_QUERIES_DETAIL_LOCALITY_ORDER_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <quorix/detail/thread_runner.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// The order in which a batch answers its queries: positions 0 .. count - 1 of the
// caller's queries (an array of its own rather than a vector, so that nothing fills it
// before it is written), and where each leaf's queries end in it: the queries of leaf l
// are queries[leaf_ends[l - 1] .. leaf_ends[l]) (from 0 for the first leaf). A walk
// finds the leaf of its first query by a binary search and follows the ends from
// there, where an array of each query's leaf would be as large as the order itself,
// and written, faulted in and read on every batch.
struct answer_order {
    std::unique_ptr<std::size_t[]> queries;
    std::vector<std::size_t> leaf_ends;  // leaf_count entries, then one more
};

// A batch's set-up besides the order: none.
struct no_side_tasks {
    void operator()(std::size_t) const noexcept {}
};

// locality_order with the leaf ranks held as Rank.
template <class Rank, class LeavesOf, class SideTask>
answer_order locality_order_by(std::size_t leaf_count, const Quorix::detail::chunk_plan& plan, LeavesOf& leaves_of,
                               std::size_t side_task_count, SideTask& side_task) {
    const std::size_t count = plan.item_count;
    const std::unique_ptr<Rank[]> leaf_of_query(new Rank[count]);
    std::vector<std::size_t> first_slot(leaf_count + 1, 0);
    answer_order order;
    order.queries.reset(new std::size_t[count]);

    std::atomic<std::size_t> next_task{0};
    auto take_task = [&]() noexcept {
        if (next_task.load(std::memory_order_relaxed) >= side_task_count) return false;
        const std::size_t task = next_task.fetch_add(1, std::memory_order_relaxed);
        if (task >= side_task_count) return false;
        side_task(task);
        return true;
    };
    Quorix::detail::run_chunks(plan, [&](std::size_t) {
        return [&, find = leaves_of](std::size_t, std::size_t begin, std::size_t end) mutable {
            take_task();
            find(begin, end, leaf_of_query.get() + begin);
        };
    });
    while (take_task()) {
    }

    // Counting sort by leaf: stable, so the queries of one leaf keep the caller's order.
    for (std::size_t q = 0; q < count; ++q) ++first_slot[leaf_of_query[q] + 1];
    for (std::size_t leaf = 1; leaf < first_slot.size(); ++leaf) first_slot[leaf] += first_slot[leaf - 1];
    std::size_t* const queries = order.queries.get();
    for (std::size_t q = 0; q < count; ++q) queries[first_slot[leaf_of_query[q]]++] = q;
    // Each leaf's next slot is now where the next leaf's queries start.
    order.leaf_ends = std::move(first_slot);
    return order;
}

// The order for the queries of `plan`. leaves_of(begin, end, leaf) gives in
// leaf[0 .. end - begin) the rank, below leaf_count, of the leaf each query of
// [begin, end) descends to; `leaf` points to std::uint32_t where every rank fits in it
// (half the memory to fault in and read again), to std::size_t otherwise. The
// descents run on the plan's workers, a chunk of queries at a time, each worker with
// its own copy of leaves_of (which may keep what it found from one chunk to the
// next); the counting sort runs on the caller's thread.
//
// side_task(t), for t below side_task_count, is set-up of the caller's that must be
// done before its walks start: the workers take these tasks one at a time among their
// chunks (they run beside the descents instead of before them, on the caller's thread
// alone), and the caller's thread does any left over once the descents have ended.
// A side task must not throw, and so must not allocate: the caller allocates first.
// Every allocation here is made before any worker starts.
template <class LeavesOf, class SideTask = no_side_tasks>
answer_order locality_order(std::size_t leaf_count, const Quorix::detail::chunk_plan& plan, LeavesOf leaves_of,
                            std::size_t side_task_count = 0, SideTask side_task = SideTask()) {
    if (leaf_count <= std::numeric_limits<std::uint32_t>::max())
        return locality_order_by<std::uint32_t>(leaf_count, plan, leaves_of, side_task_count, side_task);
    return locality_order_by<std::size_t>(leaf_count, plan, leaves_of, side_task_count, side_task);
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
