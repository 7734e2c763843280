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
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>

namespace Quorix {

template <class P, class SplitPolicy>
void check_tree(const KdTree<P, SplitPolicy>& tree) {
    using traits = detail::point_traits<P>;
    using node_type = KdTreeNode<P>;

    auto fail = [](std::size_t node, const std::string& what) {
        throw std::invalid_argument("check_tree: node " + std::to_string(node) + ": " + what);
    };
    if (tree.header == nullptr) throw std::invalid_argument("check_tree: the tree has no header node");

    const std::vector<P>& points = tree.points;
    const std::size_t dimension = points.empty() ? traits::dimension(tree.header->box.lower)
                                                 : traits::dimension(points.front());
    for (std::size_t i = 0; i < points.size(); ++i)
        if (traits::dimension(points[i]) != dimension)
            throw std::invalid_argument("check_tree: point " + std::to_string(i) + " has " +
                                        std::to_string(traits::dimension(points[i])) + " coordinates, point 0 has " +
                                        std::to_string(dimension));

    // Post-order walk on an explicit stack, so that degenerate (deep) trees cannot
    // overflow the call stack. Each frame carries the extent of the points found below
    // its node so far; a node's box must enclose that extent.
    struct frame {
        const node_type* node;
        std::size_t number;
        int stage;  // 0: not yet expanded, 1: first child done, 2: both done
        std::vector<float> lower, upper;
        bool any = false;
    };
    std::vector<frame> stack;
    std::unordered_set<const node_type*> seen;
    std::vector<char> named(points.size(), 0);
    std::size_t next_number = 0;

    // A node met again is reported at the node whose link led there.
    auto push = [&](const node_type* node, std::size_t from, const char* link) {
        if (!seen.insert(node).second)
            fail(from, std::string(link) + " is reached twice: nodes are shared or a link leads back up the tree");
        stack.push_back(frame{node, next_number++, 0, {}, {}, false});
    };
    auto widen = [&](frame& f, const float* c) {
        if (!f.any) {
            f.lower.assign(c, c + dimension);
            f.upper.assign(c, c + dimension);
            f.any = true;
            return;
        }
        for (std::size_t k = 0; k < dimension; ++k) {
            if (c[k] < f.lower[k]) f.lower[k] = c[k];
            if (c[k] > f.upper[k]) f.upper[k] = c[k];
        }
    };

    const node_type* root = tree.root().position;
    push(tree.header, 0, "the header");
    while (!stack.empty()) {
        frame& f = stack.back();
        const node_type& node = *f.node;
        // The header with a child is only a link to the root; nothing else of it counts.
        const bool link_only = f.node == tree.header && root != tree.header;
        if (f.stage == 0 && !link_only) {
            if (traits::dimension(node.box.lower) != dimension || traits::dimension(node.box.upper) != dimension)
                fail(f.number, "its box corners do not have the points' " + std::to_string(dimension) + " coordinates");
        }
        if (link_only) {
            if (f.stage == 0) {
                f.stage = 2;
                push(root, f.number, "its first child");
                continue;
            }
            stack.pop_back();
            continue;
        }
        if (node.first_child != nullptr) {
            if (f.stage == 0) {
                if (node.second_child == nullptr) fail(f.number, "inner node without a second child");
                if (node.split_dimension >= dimension)
                    fail(f.number, "split dimension " + std::to_string(node.split_dimension) +
                                       " is not below the dimension count " + std::to_string(dimension));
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
            for (const std::uint64_t i : node.indices) {
                if (i >= points.size())
                    fail(f.number, "index " + std::to_string(i) + " is not below the point count " +
                                       std::to_string(points.size()));
                if (named[i]) fail(f.number, "point " + std::to_string(i) + " is named by more than one leaf entry");
                named[i] = 1;
                const float* c = traits::coordinates(points[i]);
                const float* lower = traits::coordinates(node.box.lower);
                const float* upper = traits::coordinates(node.box.upper);
                for (std::size_t k = 0; k < dimension; ++k)
                    if (!(lower[k] <= c[k] && c[k] <= upper[k]))
                        fail(f.number, "point " + std::to_string(i) + " lies outside the box in coordinate " +
                                           std::to_string(k));
                widen(f, c);
            }
        }
        // Every point below this node is accounted for in f's extent.
        if (f.any) {
            const float* lower = traits::coordinates(node.box.lower);
            const float* upper = traits::coordinates(node.box.upper);
            for (std::size_t k = 0; k < dimension; ++k)
                if (!(lower[k] <= f.lower[k] && f.upper[k] <= upper[k]))
                    fail(f.number, "the box does not enclose every point of the subtree (coordinate " +
                                       std::to_string(k) + ")");
        }
        frame done = std::move(f);
        stack.pop_back();
        if (!stack.empty() && done.any) {
            frame& parent = stack.back();
            widen(parent, done.lower.data());
            widen(parent, done.upper.data());
        }
    }
}

}  // namespace Quorix

#endif
