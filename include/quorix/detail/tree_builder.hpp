// Builds the node block of a tree: depth-first, the first child right after its parent,
// every box tight, every range split by the policy's rule until it fits in a leaf.
#ifndef QUORIX_DETAIL_TREE_BUILDER_HPP
#define QUORIX_DETAIL_TREE_BUILDER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <quorix/detail/build_items.hpp>
#include <quorix/detail/split_rules.hpp>
#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace detail {

template <class P, class Policy>
class tree_builder {
    using node_type = KdTreeNode<P>;

public:
    // `lower_first`: whether an inner node's first child holds the points at or below
    // its split value (otherwise those at or above it).
    tree_builder(const std::vector<P>& points, std::size_t max_leaf_size, bool lower_first)
        : items_(points), leaf_size_(max_leaf_size), lower_first_(lower_first) {}

    // The block, header first; its links point into the block itself.
    std::vector<node_type> build() {
        std::vector<node_type> nodes;
        // Exact for the balanced policies, a close estimate for the sampled one; the
        // block then never moves while it is filled.
        const std::size_t expected = 1 + (items_.size() == 0 ? 0 : balanced_node_count(items_.size()));
        nodes.reserve(expected);
        links_.reserve(expected);
        nodes.emplace_back();  // the header
        links_.push_back({0, 0});
        nodes.front().box = items_.empty_box();
        if (items_.size() != 0) {
            const std::size_t root = build_node(nodes, 0, items_.size());
            links_[0].first = root;
            nodes.front().box = nodes[root].box;
        }
        if (nodes.size() != nodes.capacity()) nodes.shrink_to_fit();  // the last move: links are fixed after it
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (links_[i].first == 0) continue;
            nodes[i].first_child = &nodes[links_[i].first];
            nodes[i].second_child = i == 0 ? nullptr : &nodes[links_[i].second];
        }
        return nodes;
    }

private:
    // Points without coordinates cannot be split: they all share one leaf.
    bool is_leaf(std::size_t count) const noexcept { return count <= leaf_size_ || items_.dimension() == 0; }

    // Nodes of a tree over `count` points split at the middle position.
    std::size_t balanced_node_count(std::size_t count) const noexcept {
        if (is_leaf(count)) return 1;
        return 1 + balanced_node_count(count / 2) + balanced_node_count(count - count / 2);
    }

    // Appends the subtree over the records [lo, hi) and returns the position of its root.
    std::size_t build_node(std::vector<node_type>& nodes, std::size_t lo, std::size_t hi) {
        const std::size_t self = nodes.size();
        nodes.emplace_back();
        links_.push_back({0, 0});
        nodes[self].box = items_.box_of(lo, hi);

        if (is_leaf(hi - lo)) {
            std::vector<std::uint64_t> indices;
            indices.reserve(hi - lo);
            for (std::size_t i = lo; i < hi; ++i) indices.push_back(items_.index_at(i));
            std::sort(indices.begin(), indices.end());  // ascending: memory order within a leaf
            nodes[self].indices = std::move(indices);
            return self;
        }

        const split_choice split = split_rule<Policy>::split(items_, nodes[self].box, lo, hi);
        const std::size_t middle = split.position.middle;
        nodes[self].split_dimension = split.dimension;
        nodes[self].split_value = split.position.value;
        // The first child is built first, so that it follows its parent in the block.
        std::size_t first, second;
        if (lower_first_) {
            first = build_node(nodes, lo, middle);
            second = build_node(nodes, middle, hi);
        } else {
            first = build_node(nodes, middle, hi);
            second = build_node(nodes, lo, middle);
        }
        links_[self] = {first, second};
        return self;
    }

    build_items<P> items_;
    const std::size_t leaf_size_;
    const bool lower_first_;
    std::vector<std::pair<std::size_t, std::size_t>> links_;  // children by position until the block settles
};

}  // namespace detail
}  // namespace Quorix

#endif
