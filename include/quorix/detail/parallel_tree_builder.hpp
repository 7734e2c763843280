// Builds the node block of tree_builder::build on several threads, node for node the
// same block.
//
// The top of the tree is split level by level, the nodes of one level at once on the
// threads, until there are enough subtrees to share out (several per thread, so that
// uneven ones even out). Each subtree is then built on one thread into a run of its
// own, and the runs are spliced into one block in depth-first order with their links
// re-pointed. Every split reads and reorders only its own range of the build records,
// in the same order of operations as the serial build, so the splits, boxes and index
// lists come out the same.
#ifndef QUORIX_DETAIL_PARALLEL_TREE_BUILDER_HPP
#define QUORIX_DETAIL_PARALLEL_TREE_BUILDER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <quorix/build_options.hpp>
#include <quorix/detail/node_run.hpp>
#include <quorix/detail/thread_runner.hpp>
#include <quorix/detail/tree_builder.hpp>
#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace detail {

// Subtrees handed out per thread: enough that one larger than the rest (the sampled
// split is only nearly even) is made up for by the others.
constexpr std::size_t parallel_build_subtrees_per_thread = 4;

template <class P, class Policy, class Index = std::uint64_t>
class parallel_tree_builder {
public:
    using node_type = KdTreeNode<P>;

    // `builder` must outlive this object; `min_subtree_points` is at least 1.
    parallel_tree_builder(tree_builder<P, Policy, Index>& builder, std::size_t threads, std::size_t min_subtree_points)
        : builder_(builder), threads_(threads), min_subtree_points_(min_subtree_points) {}

    // The block, header first; its links point into the block itself. Call once.
    std::vector<node_type> build() {
        top_.emplace_back(0, builder_.point_count());
        if (threads_ <= 1 || !worth_splitting(top_.front())) return builder_.build();
        const std::vector<std::size_t> subtrees = split_top();
        build_subtrees(subtrees);
        return splice();
    }

private:
    // A node of the top of the tree, split here, or the root of a subtree built in a
    // run of its own.
    struct top_node {
        top_node(std::size_t lo_, std::size_t hi_) : lo(lo_), hi(hi_) {}
        std::size_t lo, hi;  // its records
        bool split = false;
        node_type node;                     // when split: its box and split
        std::size_t first = 0, second = 0;  // when split: its children in top_
        node_run<P> subtree;                // otherwise: the subtree
    };

    bool worth_splitting(const top_node& top) const noexcept {
        const std::size_t count = top.hi - top.lo;
        return !builder_.is_leaf(count) && count / 2 >= min_subtree_points_;
    }

    // Splits the top level by level; returns the subtrees, in depth-first order.
    std::vector<std::size_t> split_top() {
        const std::size_t wanted = std::min(threads_, builder_.point_count()) * parallel_build_subtrees_per_thread;
        std::vector<std::size_t> frontier{0};
        while (frontier.size() < wanted) {
            std::vector<std::size_t> level;
            for (const std::size_t t : frontier)
                if (worth_splitting(top_[t])) level.push_back(t);
            if (level.empty()) break;
            std::vector<typename tree_builder<P, Policy, Index>::child_ranges> ranges(level.size());
            run_parallel_tasks(level.size(), threads_, [&](std::size_t i) {
                top_node& top = top_[level[i]];
                ranges[i] = builder_.split_node(top.node, top.lo, top.hi);
            });
            std::vector<std::size_t> next;
            next.reserve(frontier.size() + level.size());
            std::size_t split = 0;
            for (const std::size_t t : frontier) {
                if (split == level.size() || level[split] != t) {
                    next.push_back(t);
                    continue;
                }
                const auto& r = ranges[split++];
                top_.emplace_back(r.first_lo, r.first_hi);
                top_.emplace_back(r.second_lo, r.second_hi);
                top_[t].split = true;
                top_[t].first = top_.size() - 2;
                top_[t].second = top_.size() - 1;
                next.push_back(top_[t].first);
                next.push_back(top_[t].second);
            }
            frontier = std::move(next);
        }
        return frontier;
    }

    void build_subtrees(const std::vector<std::size_t>& subtrees) {
        run_parallel_tasks(subtrees.size(), threads_, [&](std::size_t i) {
            top_node& top = top_[subtrees[i]];
            top.subtree.reserve(builder_.expected_node_count(top.hi - top.lo));
            builder_.build_subtree(top.subtree, top.lo, top.hi);
        });
    }

    // The nodes below and including top_[t].
    std::size_t node_count(std::size_t t) const noexcept {
        const top_node& top = top_[t];
        return top.split ? 1 + node_count(top.first) + node_count(top.second) : top.subtree.size();
    }

    std::vector<node_type> splice() {
        const std::size_t total = 1 + node_count(0);
        std::vector<node_type> nodes(total);  // allocated once: it never moves again
        std::vector<child_positions> children(total);
        std::size_t next = 1;
        const std::size_t root = place(0, nodes, children, next);
        children[0].first = root;
        nodes[0].box = nodes[root].box;
        link_block(nodes, children);
        return nodes;
    }

    // Moves top_[t] and everything below it to `nodes` from position `next` on, in
    // depth-first order; returns its position.
    std::size_t place(std::size_t t, std::vector<node_type>& nodes, std::vector<child_positions>& children,
                      std::size_t& next) {
        top_node& top = top_[t];
        const std::size_t self = next;
        if (!top.split) {
            node_run<P>& run = top.subtree;
            for (std::size_t i = 0; i < run.size(); ++i) {
                transfer_node(nodes[self + i], run.nodes[i]);
                // A leaf's first child position stays 0; an inner node's are run positions.
                if (run.children[i].first != 0)
                    children[self + i] = {self + run.children[i].first, self + run.children[i].second};
            }
            next += run.size();
            return self;
        }
        transfer_node(nodes[self], top.node);
        ++next;
        const std::size_t first = place(top.first, nodes, children, next);
        const std::size_t second = place(top.second, nodes, children, next);
        children[self] = {first, second};
        return self;
    }

    tree_builder<P, Policy, Index>& builder_;
    const std::size_t threads_;
    const std::size_t min_subtree_points_;
    std::deque<top_node> top_;  // a deque: adding nodes moves none of the others
};

// Takes nothing from the settled build records.
struct ignore_build_records {
    template <class Builder, class Nodes>
    void operator()(const Builder&, Nodes&) const noexcept {}
};

// The node block `builder` builds as options asks, then `use_records(builder, block)`.
template <class P, class Policy, class Index, class UseRecords>
std::vector<KdTreeNode<P>> build_node_block_of(tree_builder<P, Policy, Index>& builder, const BuildOptions& options,
                                               std::size_t min_subtree_points, UseRecords&& use_records) {
    std::vector<KdTreeNode<P>> nodes =
        parallel_tree_builder<P, Policy, Index>(builder, options.threads, min_subtree_points).build();
    use_records(static_cast<const tree_builder<P, Policy, Index>&>(builder), nodes);
    return nodes;
}

// The node block of `points` as options asks, from build records whose indices are
// of type `Index`, which must hold every index of `points`. `use_records(builder,
// block)` is called with the builder and the linked block before the records are freed.
// `leaves`: what each leaf holds (tree_builder.hpp).
template <class Policy, class Index, class P, class UseRecords = ignore_build_records>
std::vector<KdTreeNode<P>> build_node_block_with(const std::vector<P>& points, const BuildOptions& options,
                                                 std::size_t min_subtree_points, UseRecords&& use_records = {},
                                                 leaf_contents leaves = leaf_contents::index_lists) {
    tree_builder<P, Policy, Index> builder(points, options.max_leaf_size,
                                           options.child_order == ChildOrder::lower_first, options.threads, leaves);
    return build_node_block_of(builder, options, min_subtree_points, use_records);
}

// The node block of the cloud whose records `records` holds (filled: build_items.hpp),
// as options asks; see build_node_block.
template <class Policy, class P, class UseRecords = ignore_build_records>
std::vector<KdTreeNode<P>> build_node_block_from(prepared_records<P>& records, const BuildOptions& options,
                                                 std::size_t min_subtree_points = parallel_build_min_points,
                                                 UseRecords&& use_records = {},
                                                 leaf_contents leaves = leaf_contents::index_lists) {
    tree_builder<P, Policy, typename prepared_records<P>::index_type> builder(
        records, options.max_leaf_size, options.child_order == ChildOrder::lower_first, leaves);
    return build_node_block_of(builder, options, min_subtree_points, use_records);
}

// The node block of `points` as options asks; `min_subtree_points` (at least 1) is
// the smallest subtree worth a thread's task. The build records are freed on return,
// after `use_records(builder, block)` (see build_node_block_with) has seen them.
// Their indices are narrow where every index fits; the tree is the same either way.
template <class Policy, class P, class UseRecords = ignore_build_records>
std::vector<KdTreeNode<P>> build_node_block(const std::vector<P>& points, const BuildOptions& options,
                                            std::size_t min_subtree_points = parallel_build_min_points,
                                            UseRecords&& use_records = {},
                                            leaf_contents leaves = leaf_contents::index_lists) {
    using narrow = narrow_build_index<P>;
    if constexpr (!std::is_same<narrow, std::uint64_t>::value) {
        if (points.size() > std::size_t{std::numeric_limits<narrow>::max()} + 1)
            return build_node_block_with<Policy, std::uint64_t>(points, options, min_subtree_points, use_records,
                                                                leaves);
    }
    return build_node_block_with<Policy, narrow>(points, options, min_subtree_points, use_records, leaves);
}

}  // namespace detail
}  // namespace Quorix

#endif
