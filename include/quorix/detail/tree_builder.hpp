// Builds the node block of a tree: depth-first, the first child right after its parent,
// every box tight, every range split by the policy's rule until it fits in a leaf.
//
// Each subtree is built from its own range of the build records and touches no other,
// so separate subtrees may be built on separate threads (parallel_tree_builder.hpp).
#ifndef QUORIX_DETAIL_TREE_BUILDER_HPP
#define QUORIX_DETAIL_TREE_BUILDER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <quorix/bounding_box.hpp>
#include <quorix/detail/build_items.hpp>
#include <quorix/detail/node_run.hpp>
#include <quorix/kd_tree_node.hpp>
#include <quorix/split_policies.hpp>

namespace Quorix {
namespace detail {

// What a leaf of the block holds: its index list (a tree's leaves), or only its point
// count, kept in split_dimension, which a leaf does not use otherwise. The count is
// enough for a maker that reads the points from the settled records
// (build_compact_tree.hpp), and saves an allocation per leaf.
enum class leaf_contents { index_lists, counts_only };

// `Index` is the index type of the build records (build_items.hpp).
template <class P, class Policy, class Index = std::uint64_t>
class tree_builder {
public:
    using node_type = KdTreeNode<P>;

    // The two ranges an inner node's records were split into, in the order of its
    // children.
    struct child_ranges {
        std::size_t first_lo, first_hi, second_lo, second_hi;
    };

    // `lower_first`: whether an inner node's first child holds the points at or below
    // its split value (otherwise those at or above it). `threads` copy the points into
    // the build records.
    tree_builder(const std::vector<P>& points, std::size_t max_leaf_size, bool lower_first, std::size_t threads = 1,
                 leaf_contents leaves = leaf_contents::index_lists)
        : items_(points, threads), leaf_size_(max_leaf_size), lower_first_(lower_first), leaves_(leaves) {}

    // The same over records the caller made (build_items.hpp), which must outlive this
    // object.
    tree_builder(prepared_records<P>& records, std::size_t max_leaf_size, bool lower_first,
                 leaf_contents leaves = leaf_contents::index_lists)
        : items_(records), leaf_size_(max_leaf_size), lower_first_(lower_first), leaves_(leaves) {}

    std::size_t point_count() const noexcept { return items_.size(); }

    // The build records. Once the tree is built, each leaf's records fill one range,
    // in the order of its index list, and the ranges follow the depth-first order of
    // the leaves: ascending for a lower-first tree, descending for an upper-first one
    // (every inner node's first child holds the upper part of its range).
    const build_items<P, Index>& records() const noexcept { return items_; }
    bool lower_first() const noexcept { return lower_first_; }

    // The whole block, header first, on the caller's thread; its links point into the
    // block itself.
    std::vector<node_type> build() {
        node_run<P> run;
        // Exact for the balanced policies, a close estimate for the sampled one; the
        // block then never moves while it is filled.
        run.reserve(1 + expected_node_count(point_count()));
        run.append();  // the header
        run.nodes.front().box = items_.empty_box();
        if (point_count() != 0) {
            const std::size_t root = build_subtree(run, 0, point_count());
            run.children[0].first = root;
            run.nodes.front().box = run.nodes[root].box;
        }
        if (run.nodes.size() != run.nodes.capacity()) run.nodes.shrink_to_fit();  // the last move
        link_block(run.nodes, run.children);
        return std::move(run.nodes);
    }

    // Points without coordinates cannot be split: they all share one leaf.
    bool is_leaf(std::size_t count) const noexcept { return count <= leaf_size_ || items_.dimension() == 0; }

    // Nodes of a subtree over `count` points (0 for none), exact when every split is at
    // the middle position.
    std::size_t expected_node_count(std::size_t count) const noexcept {
        if (count == 0) return 0;
        if (is_leaf(count)) return 1;
        return 1 + expected_node_count(count / 2) + expected_node_count(count - count / 2);
    }

    // Makes `node` the inner node over the records [lo, hi), which must not fit in a
    // leaf: its box and split, the records reordered around the split. Returns the
    // ranges of its children.
    child_ranges split_node(node_type& node, std::size_t lo, std::size_t hi) {
        set_box(node, lo, hi);
        const split_choice split = split_rule<Policy>::split(items_, node.box, lo, hi);
        const std::size_t middle = split.position.middle;
        node.split_dimension = split.dimension;
        node.split_value = split.position.value;
        if (lower_first_) return {lo, middle, middle, hi};
        return {middle, hi, lo, middle};
    }

    // Appends the subtree over the records [lo, hi), lo < hi, to `run` and returns the
    // position of its root. Reads and reorders those records only.
    std::size_t build_subtree(node_run<P>& run, std::size_t lo, std::size_t hi) {
        const std::size_t self = run.append();
        if (is_leaf(hi - lo)) {
            make_leaf(run.nodes[self], lo, hi);
            return self;
        }
        const child_ranges ranges = split_node(run.nodes[self], lo, hi);
        // The first child is built first, so that it follows its parent in the run.
        const std::size_t first = build_subtree(run, ranges.first_lo, ranges.first_hi);
        const std::size_t second = build_subtree(run, ranges.second_lo, ranges.second_hi);
        run.children[self] = {first, second};
        return self;
    }

private:
    // The tight box of [lo, hi), swapped in: N-D corners have no move assignment, and a
    // copy would allocate them twice.
    void set_box(node_type& node, std::size_t lo, std::size_t hi) {
        BoundingBox<P> box = items_.box_of(lo, hi);
        using std::swap;
        swap(node.box.lower, box.lower);
        swap(node.box.upper, box.upper);
    }

    // The leaf's records are sorted by index (ascending: memory order within a leaf),
    // so that once the tree is built the records of each leaf lie in the order of its
    // index list (see records()).
    void make_leaf(node_type& node, std::size_t lo, std::size_t hi) {
        set_box(node, lo, hi);
        items_.sort_by_index(lo, hi);
        if (leaves_ == leaf_contents::counts_only) {
            node.split_dimension = hi - lo;
            return;
        }
        std::vector<std::uint64_t> indices(hi - lo);
        for (std::size_t i = lo; i < hi; ++i) indices[i - lo] = items_.index_at(i);
        node.indices = std::move(indices);
    }

    build_items<P, Index> items_;
    const std::size_t leaf_size_;
    const bool lower_first_;
    const leaf_contents leaves_;
};

}  // namespace detail
}  // namespace Quorix

#endif
