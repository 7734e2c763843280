// Approximate k-nearest search by priority search (Arya and Mount 1993; Arya, Mount,
// Netanyahu, Silverman and Wu 1998): descend to one leaf, queueing each child passed
// by the squared distance to its box, then descend again from the nearest queued box
// until no queued box can improve the result or the leaf budget is spent.
#ifndef QUORIX_SRC_SEARCH_APPROX_HPP
#define QUORIX_SRC_SEARCH_APPROX_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/kernels.hpp>
#include <quorix/queries/nclosest.hpp>
#include <ravel/const_base_iterator.hpp>

#include <quorix/queries/detail/append_record.hpp>
#include <quorix/queries/detail/k_best.hpp>
#include <quorix/queries/detail/k_best_heap.hpp>
#include <quorix/queries/detail/k_best_list.hpp>
#include <quorix/queries/detail/leaf_scan.hpp>
#include <quorix/queries/detail/node_queue.hpp>
#include <quorix/queries/detail/prefetch.hpp>
#include <quorix/queries/detail/record_storage.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Up to this many records the candidate list lives on the stack instead of the heap.
constexpr std::uint64_t inline_candidates = 32;

// The approximate search's k-best lists: in an array of n records, the bound moved as
// soon as n are held.
template <class P>
using approx_list = k_best_list<array_storage<neighbor<P>>, bound_rule::when_full>;
template <class P>
using approx_heap = k_best_heap<array_storage<neighbor<P>>, bound_rule::when_full>;

// The working state of one call; Candidates is approx_list or approx_heap.
template <class P, class Candidates>
class approx_search {
public:
    approx_search(const P& query, const P* points, const nclosest::options& settings, neighbor<P>* records)
        : query_(query),
          points_(points),
          factor_(settings.epsilon + 1.0f),
          candidates_(array_storage<neighbor<P>>(records), settings.n, settings.max_distance * settings.max_distance,
                      points) {}

    void run(const KdTreeNode<P>* current, std::uint64_t max_leaves) {
        // The first descent is made whatever the budget, so at least one leaf is scanned.
        descend_and_scan(current);
        for (;;) {
            if (leaf_count_ >= max_leaves && candidates_.full()) break;
            if (queue_.empty()) break;
            if (!(candidates_.bound() > queue_.top().squared_box_distance)) break;
            current = queue_.top().node;
            queue_.pop();
            descend_and_scan(current);
        }
        candidates_.settle();
    }

    const Candidates& candidates() const noexcept { return candidates_; }

private:
    using traits = Quorix::detail::point_traits<P>;

    void descend_and_scan(const KdTreeNode<P>* current) {
        // Nodes and points are scattered in memory: both children, and every point of
        // a leaf, are requested together so that their loads overlap.
        while (current->first_child) {
            const KdTreeNode<P>& node = *current;
            prefetch_node(node.first_child);
            prefetch_node(node.second_child);
            const float d = traits::coordinate(query_, node.split_dimension) - node.split_value;
            const KdTreeNode<P>* next = node.second_child;
            const KdTreeNode<P>* other = node.first_child;
            if (d > 0.0f) {
                next = node.first_child;
                other = node.second_child;
            }
            const float b = box_distance_squared(other->box, query_);
            if (!(candidates_.full() && b * factor_ >= candidates_.bound()))
                queue_.push(queue_entry<const KdTreeNode<P>*>{other, b});
            current = next;
        }

        ++leaf_count_;
        const std::uint64_t* const index = current->indices.data();
        const std::uint64_t* const end = index + current->indices.size();
        prefetch_leaf_points(index, end, points_);
        scan_leaf(index, end, points_, query_, candidates_);
    }

    const P& query_;
    const P* const points_;
    const float factor_;
    Candidates candidates_;
    // Counts every leaf scanned; 64 bits so that no budget is ever passed by a wrap.
    std::uint64_t leaf_count_ = 0;
    node_queue<const KdTreeNode<P>*> queue_;
};

// Runs one search with `records` as the candidates' storage and appends what it found.
template <class Candidates, class Tree>
void approx_search_into(const Tree& tree, const typename Tree::point_type& query, const nclosest::options& settings,
                        neighbor<typename Tree::point_type>* records, neighborhood<typename Tree::point_type>& result) {
    using P = typename Tree::point_type;
    approx_search<P, Candidates> search(query, tree.points.data(), settings, records);
    search.run(tree.root().position, settings.max_leaves);
    const Candidates& found = search.candidates();
    for (std::uint64_t k = 0; k < found.size(); ++k) append_record(result, found[k]);
}

}  // namespace detail

template <class Tree>
void nclosest::search_approx(const Tree& tree, const typename Tree::point_type& query, const options& settings,
                             neighborhood<typename Tree::point_type>& result) {
    using P = typename Tree::point_type;
    const std::uint64_t n = settings.n;

    // Small lists live on the stack; larger ones get exactly n records from the heap.
    // The length check comes first, so a hopeless n fails before anything is read.
    std::vector<neighbor<P>> heap_records;
    if (n > heap_records.max_size()) throw std::length_error("vector<T> too long");
    neighbor<P> inline_records[detail::inline_candidates];
    neighbor<P>* records = inline_records;
    if (n > detail::inline_candidates) {
        heap_records.resize(static_cast<std::size_t>(n));
        records = heap_records.data();
    }

    if (n < detail::k_best_heap_from)
        detail::approx_search_into<detail::approx_list<P>>(tree, query, settings, records, result);
    else
        detail::approx_search_into<detail::approx_heap<P>>(tree, query, settings, records, result);
}

}  // namespace Queries
}  // namespace Quorix

#endif
