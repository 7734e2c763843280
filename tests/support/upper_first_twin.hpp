// An upper-first copy of a lower-first tree: what the approximate batches' descent
// answers as (the batches read each node's side as this copy does, from its children's
// boxes), so the approximate search on it is their oracle.
//
// The approximate search descends into an inner node's first child when the query's
// coordinate lies above the split value. In a tree whose first children hold the
// points at or below the split (the builder's default order, the one that suits the
// exact search) that is the far side: each descent reaches a leaf away from the query,
// the first candidates are poor, and the search queues and scans several times the
// leaves it needs. The twin is the same tree with the children of such nodes
// swapped, so its descents go to the query's own side.
//
// A node's side is read from its children's boxes: the first child holds the lower
// side when its box ends at or below the split value and the second child's box starts
// at or above it, the upper side when the reverse holds. Nodes that show neither (all
// points of both children on the split value) follow the majority of the tree. For a
// tree from build_tree in the default order, the twin is exactly the tree that
// build_tree makes in ChildOrder::upper_first: the same splits and leaves, each node's
// children swapped.
//
// The twin owns a copy of every node (box and index list included) and of the point
// array; its nodes lie in depth-first order, first child first.
#ifndef QUORIX_TESTS_SUPPORT_UPPER_FIRST_TWIN_HPP
#define QUORIX_TESTS_SUPPORT_UPPER_FIRST_TWIN_HPP

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>

namespace quorix_test {

enum class first_child_side { lower, upper, unknown };

template <class P>
first_child_side side_of_first_child(const Quorix::KdTreeNode<P>& node) noexcept {
    using traits = ::Quorix::detail::point_traits<P>;
    const std::size_t d = static_cast<std::size_t>(node.split_dimension);
    const float v = node.split_value;
    const float first_lower = traits::coordinates(node.first_child->box.lower)[d];
    const float first_upper = traits::coordinates(node.first_child->box.upper)[d];
    const float second_lower = traits::coordinates(node.second_child->box.lower)[d];
    const float second_upper = traits::coordinates(node.second_child->box.upper)[d];
    const bool lower = first_upper <= v && second_lower >= v;
    const bool upper = first_lower >= v && second_upper <= v;
    if (lower == upper) return first_child_side::unknown;
    return lower ? first_child_side::lower : first_child_side::upper;
}

// The upper-first twin of `tree`, or null when no inner node would change: the tree
// already descends to the query's side (or has no inner node) and serves as it is.
template <class Tree>
std::unique_ptr<Tree> upper_first_twin(const Tree& tree) {
    using Node = typename Tree::node_type;
    const Node* root = tree.root().position;

    // First walk: the sides of the inner nodes, and how many nodes there are.
    std::size_t lower = 0, upper = 0, node_count = 0;
    std::vector<const Node*> walk{root};
    while (!walk.empty()) {
        const Node* node = walk.back();
        walk.pop_back();
        ++node_count;
        if (!node->first_child) continue;
        const first_child_side side = side_of_first_child(*node);
        lower += side == first_child_side::lower;
        upper += side == first_child_side::upper;
        walk.push_back(node->second_child);
        walk.push_back(node->first_child);
    }
    if (lower == 0) return nullptr;  // unknown nodes follow the majority, which keeps them
    const bool swap_unknown = lower > upper;
    auto swapped = [&](const Node& node) {
        const first_child_side side = side_of_first_child(node);
        return side == first_child_side::lower || (side == first_child_side::unknown && swap_unknown);
    };

    // Second walk: copy the nodes in the twin's depth-first order; link them by
    // position, and by address once the block is complete.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<Node> nodes;
    nodes.reserve(node_count + 1);
    std::vector<std::pair<std::size_t, std::size_t>> links;  // first and second child positions
    links.reserve(node_count + 1);
    nodes.push_back(*tree.header);
    links.push_back({1, none});
    struct pending {
        const Node* node;
        std::size_t parent;  // the twin node this one is the second child of, if any
    };
    std::vector<pending> stack{{root, none}};
    while (!stack.empty()) {
        const pending top = stack.back();
        stack.pop_back();
        const std::size_t position = nodes.size();
        if (top.parent != none) links[top.parent].second = position;
        nodes.push_back(*top.node);
        links.push_back({none, none});
        if (!top.node->first_child) continue;
        const bool swap = swapped(*top.node);
        links[position].first = position + 1;  // popped next
        stack.push_back({swap ? top.node->first_child : top.node->second_child, position});
        stack.push_back({swap ? top.node->second_child : top.node->first_child, none});
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].first_child = links[i].first == none ? nullptr : &nodes[links[i].first];
        nodes[i].second_child = links[i].second == none ? nullptr : &nodes[links[i].second];
    }

    auto twin = std::make_unique<Tree>();
    twin->points = tree.points;
    twin->adopt_nodes(std::move(nodes));
    return twin;
}

}  // namespace quorix_test

#endif
