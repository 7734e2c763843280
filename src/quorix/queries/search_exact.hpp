// Exact k-nearest search (Friedman, Bentley and Finkel 1977): depth-first
// branch-and-bound on an explicit stack, near child first, far children tested against
// the search radius when they are popped, so that the radius known by then is used.
#ifndef QUORIX_SRC_SEARCH_EXACT_HPP
#define QUORIX_SRC_SEARCH_EXACT_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/kd_tree.hpp>
#include <quorix/queries/nclosest.hpp>

#include "detail/append_record.hpp"
#include "detail/point_access.hpp"

namespace Quorix {
namespace Queries {

template <class Tree>
void nclosest::search_exact(const Tree& tree, const typename Tree::point_type& query, const options& settings,
                            neighborhood<typename Tree::point_type>& result,
                            TraversalStack<typename Tree::point_type>& stack) {
    using P = typename Tree::point_type;
    using Node = KdTreeNode<P>;
    using Entry = TraversalEntry<P>;

    stack.push(Entry(tree.root(), true));

    const std::uint64_t n = settings.n;
    if (n == 0) {
        // Nothing can be kept, so no node needs a visit; the stack is still emptied.
        while (!stack.empty()) stack.pop();
        return;
    }

    // The query is read in place: the search sphere's centre would be an exact copy.
    float r2 = settings.max_distance * settings.max_distance;
    const std::size_t first = result.size();
    std::uint64_t count = 0;  // records of this call
    const P* const points = tree.points.data();

    while (!stack.empty()) {
        const Entry entry = stack.top();
        stack.pop();
        const Node* node = entry.first.position;

        if (!entry.second && detail::box_beyond(node->box, query, r2)) continue;

        if (node->first_child) {
            const bool first_is_near = node->split_value >= detail::coordinate(query, node->split_dimension);
            const Node* near_child = first_is_near ? node->first_child : node->second_child;
            const Node* far_child = first_is_near ? node->second_child : node->first_child;
            stack.push(Entry(far_child, false));
            stack.push(Entry(near_child, true));
            continue;
        }

        for (const std::uint64_t i : node->indices) {
            const float s = distance_squared(query, points[i]);
            if (s >= r2) continue;
            const neighbor<P> record{i, s, points + i};
            if (count < n) {
                // Room left: append, then move the record back behind every record of
                // this call that is not farther.
                detail::append_record(result, record);
                ++count;
                std::size_t j = result.size() - 1;
                while (j > first && result[j - 1].squared_distance > s) {
                    result[j] = result[j - 1];
                    --j;
                }
                result[j] = record;
            } else {
                // Full: the record displaces the last one unless that one is not
                // farther, and the radius shrinks to the n-th squared distance. The
                // same as appending and dropping the (n+1)-th, without the growth.
                std::size_t j = result.size() - 1;
                if (result[j].squared_distance > s) {
                    while (j > first && result[j - 1].squared_distance > s) {
                        result[j] = result[j - 1];
                        --j;
                    }
                    result[j] = record;
                }
                r2 = result.back().squared_distance;
            }
        }
    }
}

}  // namespace Queries
}  // namespace Quorix

#endif
