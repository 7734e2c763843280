// Verifies that a tree meets every requirement the queries rely on without checking:
//
//   - there is a header node, and the walk from it reaches every node once (no node is
//     shared, no link leads back up);
//   - every inner node has both children and splits on a coordinate the points have;
//   - every leaf index names a point of the array, and no point is named twice;
//   - every node's box encloses every point of its subtree;
//   - for N-D points, every point and both corners of every box have the same
//     dimension count.
//
// Throws std::invalid_argument naming the node (numbered in depth-first order from
// the header, which is node 0) and the broken requirement. Meant for trees built by
// hand; its cost is linear in the size of the tree.
#ifndef QUORIX_CHECK_TREE_HPP
#define QUORIX_CHECK_TREE_HPP

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include <quorix/detail/tree_checks.hpp>
#include <quorix/kd_tree.hpp>

namespace Quorix {

template <class P, class SplitPolicy>
void check_tree(const KdTree<P, SplitPolicy>& tree) {
    using node_type = KdTreeNode<P>;
    if (tree.header == nullptr) throw std::invalid_argument("check_tree: the tree has no header node");
    const std::vector<P>& points = tree.points;
    const std::size_t dimension = detail::checked_dimension(points, *tree.header);

    // Post-order walk on an explicit stack, so that degenerate (deep) trees cannot
    // overflow the call stack. Each frame gathers the extent of the points found below
    // its node, which the node's box must enclose.
    struct frame {
        const node_type* node;
        std::size_t number;  // in depth-first order from the header
        int stage;           // 0: not yet expanded, 1: first child done, 2: both done
        detail::point_extent extent;
    };
    std::vector<frame> stack;
    detail::link_check<node_type> links;
    std::vector<char> named(points.size(), 0);
    std::size_t next_number = 0;
    auto push = [&](const node_type* node, std::size_t from, const char* link) {
        links.reach(node, from, link);
        stack.push_back(frame{node, next_number++, 0, {}});
    };

    const node_type* root = tree.root().position;
    push(tree.header, 0, "the header");
    while (!stack.empty()) {
        frame& f = stack.back();
        const node_type& node = *f.node;
        // The header with a child is only a link to the root; nothing else of it counts.
        if (f.node == tree.header && root != tree.header) {
            if (f.stage == 0) {
                f.stage = 2;
                push(root, f.number, "its first child");
            } else {
                stack.pop_back();
            }
            continue;
        }
        if (f.stage == 0) detail::check_box_corners(node, f.number, dimension);
        if (node.first_child != nullptr) {
            if (f.stage == 0) {
                detail::check_inner_node(node, f.number, dimension);
                f.stage = 1;
                push(node.first_child, f.number, "its first child");
                continue;
            }
            if (f.stage == 1) {
                f.stage = 2;
                push(node.second_child, f.number, "its second child");
                continue;
            }
        } else {
            detail::check_leaf(node, f.number, points, dimension, named, f.extent);
        }
        detail::check_box_encloses(node, f.number, dimension, f.extent);
        const detail::point_extent below = std::move(f.extent);
        stack.pop_back();
        if (!stack.empty()) stack.back().extent.widen(below, dimension);
    }
}

}  // namespace Quorix

#endif
