// The checks check_tree makes at each node of its walk. Each throws
// std::invalid_argument naming the node (by its number in the walk) and the broken
// requirement.
#ifndef QUORIX_DETAIL_TREE_CHECKS_HPP
#define QUORIX_DETAIL_TREE_CHECKS_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace detail {

[[noreturn]] inline void fail_at_node(std::size_t node, const std::string& what) {
    throw std::invalid_argument("check_tree: node " + std::to_string(node) + ": " + what);
}

// The dimension count every point and box must have: the points', or the header's
// box's when there are no points.
template <class P>
std::size_t checked_dimension(const std::vector<P>& points, const KdTreeNode<P>& header) {
    using traits = point_traits<P>;
    const std::size_t dimension =
        points.empty() ? traits::dimension(header.box.lower) : traits::dimension(points.front());
    for (std::size_t i = 0; i < points.size(); ++i)
        if (traits::dimension(points[i]) != dimension)
            throw std::invalid_argument("check_tree: point " + std::to_string(i) + " has " +
                                        std::to_string(traits::dimension(points[i])) + " coordinates, point 0 has " +
                                        std::to_string(dimension));
    return dimension;
}

// The extent of the points found so far below a node: what its box must enclose.
struct point_extent {
    std::vector<float> lower, upper;
    bool any = false;

    void widen(const float* c, std::size_t dimension) {
        if (!any) {
            lower.assign(c, c + dimension);
            upper.assign(c, c + dimension);
            any = true;
            return;
        }
        for (std::size_t k = 0; k < dimension; ++k) {
            if (c[k] < lower[k]) lower[k] = c[k];
            if (c[k] > upper[k]) upper[k] = c[k];
        }
    }
    void widen(const point_extent& other, std::size_t dimension) {
        if (!other.any) return;
        widen(other.lower.data(), dimension);
        widen(other.upper.data(), dimension);
    }
};

// Links: the walk must reach every node once. A node met again is reported at the
// node whose link led there.
template <class Node>
class link_check {
public:
    void reach(const Node* node, std::size_t from, const char* link) {
        if (!seen_.insert(node).second)
            fail_at_node(from,
                         std::string(link) + " is reached twice: nodes are shared or a link leads back up the tree");
    }

private:
    std::unordered_set<const Node*> seen_;
};

// Box corners: as many coordinates as the points.
template <class P>
void check_box_corners(const KdTreeNode<P>& node, std::size_t number, std::size_t dimension) {
    using traits = point_traits<P>;
    if (traits::dimension(node.box.lower) != dimension || traits::dimension(node.box.upper) != dimension)
        fail_at_node(number, "its box corners do not have the points' " + std::to_string(dimension) + " coordinates");
}

// Inner node: a second child, and a split coordinate the points have.
template <class P>
void check_inner_node(const KdTreeNode<P>& node, std::size_t number, std::size_t dimension) {
    if (node.second_child == nullptr) fail_at_node(number, "inner node without a second child");
    if (node.split_dimension >= dimension)
        fail_at_node(number, "split dimension " + std::to_string(node.split_dimension) +
                                 " is not below the dimension count " + std::to_string(dimension));
}

// Leaf: every index names a point of the array that no earlier entry named (`named`
// records them) and that lies in the leaf's box; `extent` takes in each point.
template <class P>
void check_leaf(const KdTreeNode<P>& node, std::size_t number, const std::vector<P>& points, std::size_t dimension,
                std::vector<char>& named, point_extent& extent) {
    using traits = point_traits<P>;
    const float* lower = traits::coordinates(node.box.lower);
    const float* upper = traits::coordinates(node.box.upper);
    for (const std::uint64_t i : node.indices) {
        if (i >= points.size())
            fail_at_node(number, "index " + std::to_string(i) + " is not below the point count " +
                                     std::to_string(points.size()));
        if (named[i]) fail_at_node(number, "point " + std::to_string(i) + " is named by more than one leaf entry");
        named[i] = 1;
        const float* c = traits::coordinates(points[i]);
        for (std::size_t k = 0; k < dimension; ++k)
            if (!(lower[k] <= c[k] && c[k] <= upper[k]))
                fail_at_node(number,
                             "point " + std::to_string(i) + " lies outside the box in coordinate " + std::to_string(k));
        extent.widen(c, dimension);
    }
}

// Any node: its box encloses every point of its subtree, gathered in `extent`.
template <class P>
void check_box_encloses(const KdTreeNode<P>& node, std::size_t number, std::size_t dimension,
                        const point_extent& extent) {
    if (!extent.any) return;
    using traits = point_traits<P>;
    const float* lower = traits::coordinates(node.box.lower);
    const float* upper = traits::coordinates(node.box.upper);
    for (std::size_t k = 0; k < dimension; ++k)
        if (!(lower[k] <= extent.lower[k] && extent.upper[k] <= upper[k]))
            fail_at_node(number,
                         "the box does not enclose every point of the subtree (coordinate " + std::to_string(k) + ")");
}

}  // namespace detail
}  // namespace Quorix

#endif
