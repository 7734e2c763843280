// A run of tree nodes in depth-first order whose children are named by position in
// the run. The builder fills runs (a whole tree, or one subtree per thread) and links
// the nodes by address only once they sit in the tree's final block, which then
// never moves again.
#ifndef QUORIX_DETAIL_NODE_RUN_HPP
#define QUORIX_DETAIL_NODE_RUN_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace detail {

// An inner node's children by position; `first` is 0 in a leaf (position 0 is never a
// child: it holds the header of a tree, or the root of a subtree).
struct child_positions {
    std::size_t first = 0;
    std::size_t second = 0;
};

template <class P>
struct node_run {
    std::vector<KdTreeNode<P>> nodes;
    std::vector<child_positions> children;  // one entry per node

    std::size_t size() const noexcept { return nodes.size(); }

    void reserve(std::size_t count) {
        nodes.reserve(count);
        children.reserve(count);
    }

    // Appends a node without children and returns its position.
    std::size_t append() {
        children.emplace_back();
        try {
            nodes.emplace_back();
        } catch (...) {
            children.pop_back();
            throw;
        }
        return nodes.size() - 1;
    }
};

// Moves a node's contents to `to` without copying its heap parts: an N-D box corner
// has no move constructor, so a plain move would allocate a copy. Links are not taken.
template <class P>
void transfer_node(KdTreeNode<P>& to, KdTreeNode<P>& from) noexcept {
    using std::swap;
    to.split_dimension = from.split_dimension;
    to.split_value = from.split_value;
    swap(to.box.lower, from.box.lower);
    swap(to.box.upper, from.box.upper);
    to.indices.swap(from.indices);
}

// Sets every link of a settled block from the children's positions; the header, at
// position 0, gets only its first child.
template <class P>
void link_block(std::vector<KdTreeNode<P>>& nodes, const std::vector<child_positions>& children) noexcept {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (children[i].first == 0) continue;
        nodes[i].first_child = &nodes[children[i].first];
        nodes[i].second_child = i == 0 ? nullptr : &nodes[children[i].second];
    }
}

}  // namespace detail
}  // namespace Quorix

#endif
