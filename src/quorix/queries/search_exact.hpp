// Exact k-nearest search (Friedman, Bentley and Finkel 1977): depth-first
// branch-and-bound on an explicit stack, near child first, far children tested against
// the search radius when they are popped, so that the radius known by then is used.
#ifndef QUORIX_SRC_SEARCH_EXACT_HPP
#define QUORIX_SRC_SEARCH_EXACT_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/kernels.hpp>
#include <quorix/queries/nclosest.hpp>

#include <quorix/queries/detail/box_reach.hpp>
#include <quorix/queries/detail/k_best.hpp>
#include <quorix/queries/detail/k_best_heap.hpp>
#include <quorix/queries/detail/k_best_list.hpp>
#include <quorix/queries/detail/leaf_scan.hpp>
#include <quorix/queries/detail/prefetch.hpp>
#include <quorix/queries/detail/record_storage.hpp>

namespace Quorix {
namespace Queries {

namespace detail {

// The exact search's k-best lists: in the caller's neighborhood, the bound moved once
// more than n candidates have been seen.
template <class P>
using exact_list = k_best_list<neighborhood_storage<P>, bound_rule::past_full>;
template <class P>
using exact_heap = k_best_heap<neighborhood_storage<P>, bound_rule::past_full>;

// The walk, offering the points of every leaf in reach to `records`.
template <class Tree, class Records>
void exact_walk(const Tree& tree, const typename Tree::point_type& query, Records& records,
                TraversalStack<typename Tree::point_type>& stack) {
    using P = typename Tree::point_type;
    using Node = KdTreeNode<P>;
    using Entry = TraversalEntry<P>;
    using traits = Quorix::detail::point_traits<P>;

    const P* const points = tree.points.data();
    const box_reach<P> reach(query);

    // The root and every near child are taken at once, without a box test, instead of
    // being pushed and popped straight away: the same walk with fewer stack steps.
    const Node* node = tree.root().position;
    for (;;) {
        while (node->first_child) {
            const bool first_is_near = node->split_value >= traits::coordinate(query, node->split_dimension);
            const Node* const far = first_is_near ? node->second_child : node->first_child;
            prefetch_node(far);
            stack.push(Entry(far, false));
            node = first_is_near ? node->first_child : node->second_child;
        }
        const std::uint64_t* index = node->indices.data();
        const std::uint64_t* const end = index + node->indices.size();
        prefetch_leaf_points(index, end, points);
        scan_leaf(index, end, points, query, records);

        // The next entry whose node is still in reach: one whose box reaches into the
        // search sphere (what intersects decides, with the query read in place).
        for (;;) {
            if (stack.empty()) return;
            const Entry entry = stack.top();
            stack.pop();
            node = entry.first.position;
            const float r2 = records.bound();
            if (entry.second || !reach.beyond(node->box, r2)) break;
        }
    }
}

}  // namespace detail

template <class Tree>
void nclosest::search_exact(const Tree& tree, const typename Tree::point_type& query, const options& settings,
                            neighborhood<typename Tree::point_type>& result,
                            TraversalStack<typename Tree::point_type>& stack) {
    using P = typename Tree::point_type;

    const std::uint64_t n = settings.n;
    if (n == 0) {
        // Nothing can be kept, so no node needs a visit; the stack is still emptied.
        stack.push(TraversalEntry<P>(tree.root(), true));
        while (!stack.empty()) stack.pop();
        return;
    }

    // The query is read in place: the search sphere's centre would be an exact copy.
    const float r2 = settings.max_distance * settings.max_distance;
    const detail::neighborhood_storage<P> storage(result);
    if (n < detail::k_best_heap_from) {
        detail::exact_list<P> records(storage, n, r2);
        detail::exact_walk(tree, query, records, stack);
        return;
    }
    detail::exact_heap<P> records(storage, n, r2, tree.points.data());
    try {
        detail::exact_walk(tree, query, records, stack);
    } catch (...) {
        // Growing the neighborhood or the stack failed: the records placed so far
        // are put in order before the exception goes on.
        records.settle();
        throw;
    }
    records.settle();
}

}  // namespace Queries
}  // namespace Quorix

#endif
