// Trees laid out by hand, to show what a query does with a given layout: splits that
// decide the walk, leaves listing their points in any order, empty leaves, repeated
// indices, and boxes made wrong on purpose.
#ifndef QUORIX_TESTS_SUPPORT_HAND_TREE_HPP
#define QUORIX_TESTS_SUPPORT_HAND_TREE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>

namespace quorix_test {

// One node of a layout: children by position in the layout list (-1 for none).
struct NodeLayout {
    int first = -1, second = -1;
    std::uint64_t split_dimension = 0;
    float split_value = 0.0f;
    std::vector<std::uint64_t> indices;
};
// The header's link to the root (the header is the first node of every layout).
inline NodeLayout link(int root) { return {root, -1, 0, 0.0f, {}}; }
inline NodeLayout inner(int first, int second, std::uint64_t dimension, float value) {
    return {first, second, dimension, value, {}};
}
inline NodeLayout leaf(std::vector<std::uint64_t> indices) { return {-1, -1, 0, 0.0f, std::move(indices)}; }

template <class P>
using NodeBlock = std::vector<Quorix::KdTreeNode<P>>;

// Lays the nodes out in one block (the first layout is the header) with boxes tight
// around the points below each node (a node without points gets a box at the origin),
// lets `edit` change nodes and points, and hands both to a tree that owns the block.
template <class P, class Policy = Quorix::BalancedSplitPolicy>
Quorix::KdTree<P, Policy> hand_tree(std::vector<P> points, const std::vector<NodeLayout>& layouts,
                                    const std::function<void(NodeBlock<P>&, std::vector<P>&)>& edit = {}) {
    using traits = Quorix::detail::point_traits<P>;
    const std::size_t dimension = points.empty() ? 0 : traits::dimension(points[0]);
    NodeBlock<P> nodes(layouts.size());
    std::function<void(int, std::vector<std::uint64_t>&)> collect = [&](int i, std::vector<std::uint64_t>& out) {
        const NodeLayout& s = layouts[static_cast<std::size_t>(i)];
        out.insert(out.end(), s.indices.begin(), s.indices.end());
        if (s.first >= 0) collect(s.first, out);
        if (s.second >= 0) collect(s.second, out);
    };
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const NodeLayout& s = layouts[i];
        Quorix::KdTreeNode<P>& node = nodes[i];
        if (s.first >= 0) node.first_child = &nodes[static_cast<std::size_t>(s.first)];
        if (s.second >= 0) node.second_child = &nodes[static_cast<std::size_t>(s.second)];
        node.split_dimension = s.split_dimension;
        node.split_value = s.split_value;
        node.indices = s.indices;
        std::vector<std::uint64_t> below;
        collect(static_cast<int>(i), below);
        node.box.lower = traits::make(dimension);
        node.box.upper = traits::make(dimension);
        float* lower = traits::coordinates(node.box.lower);
        float* upper = traits::coordinates(node.box.upper);
        for (std::size_t k = 0; k < dimension && !below.empty(); ++k) {
            lower[k] = std::numeric_limits<float>::infinity();
            upper[k] = -std::numeric_limits<float>::infinity();
            for (std::uint64_t j : below) {
                lower[k] = std::min(lower[k], traits::coordinates(points[j])[k]);
                upper[k] = std::max(upper[k], traits::coordinates(points[j])[k]);
            }
        }
    }
    if (edit) edit(nodes, points);
    Quorix::KdTree<P, Policy> tree;
    tree.adopt_nodes(std::move(nodes));  // moving the block keeps the links valid
    tree.points = std::move(points);
    return tree;
}

// A tree of another policy with exactly the nodes and points of `source`: the nodes
// are copied into a block of its own and every link re-pointed into it.
template <class Policy, class Source>
Quorix::KdTree<typename Source::point_type, Policy> same_layout(const Source& source) {
    using Node = typename Source::node_type;
    std::vector<Node> nodes(source.owned_nodes());
    const Node* base = source.owned_nodes().data();
    for (Node& node : nodes) {
        if (node.first_child) node.first_child = nodes.data() + (node.first_child - base);
        if (node.second_child) node.second_child = nodes.data() + (node.second_child - base);
    }
    Quorix::KdTree<typename Source::point_type, Policy> tree;
    tree.points = source.points;
    tree.adopt_nodes(std::move(nodes));
    return tree;
}

}  // namespace quorix_test

#endif
