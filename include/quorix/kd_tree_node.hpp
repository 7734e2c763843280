// One node of a kd-tree. A node is an inner node exactly when first_child is set; an
// inner node has both children. The box encloses every point of the node's subtree.
#ifndef QUORIX_KD_TREE_NODE_HPP
#define QUORIX_KD_TREE_NODE_HPP

#include <cstdint>
#include <vector>

#include <quorix/bounding_box.hpp>

namespace Quorix {

template <class P>
struct KdTreeNode {
    using point_type = P;

    const KdTreeNode* first_child = nullptr;   // null in a leaf
    const KdTreeNode* second_child = nullptr;  // set in an inner node
    std::uint64_t split_dimension = 0;         // inner node: the coordinate it splits on
    float split_value = 0.0f;                  // inner node: the split position
    BoundingBox<P> box;                        // encloses every point of the subtree
    std::vector<std::uint64_t> indices;        // leaf: positions of its points in the tree's array
};

}  // namespace Quorix

#endif
