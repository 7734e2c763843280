// A kd-tree over an array of points. The queries read `header` and `points` only;
// whoever fills them keeps the tree's requirements (see check_tree.hpp). A tree made
// by build_tree owns its nodes; a client may instead point `header` at nodes it owns.
#ifndef QUORIX_KD_TREE_HPP
#define QUORIX_KD_TREE_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include <quorix/kd_tree_node.hpp>
#include <ravel/const_base_iterator.hpp>

namespace Quorix {

template <class P, class SplitPolicy>
class KdTree {
public:
    using point_type = P;
    using split_policy = SplitPolicy;
    using node_type = KdTreeNode<P>;
    using iterator = Ravel::ConstBaseIterator<node_type>;

    KdTree() = default;

    // Copies share no nodes with the original: owned nodes are copied and every link
    // into them re-pointed; links to nodes the client owns are kept as they are.
    KdTree(const KdTree& other) : header(other.header), points(other.points), nodes_(other.nodes_) {
        repoint_from(other.nodes_);
    }

    // Moving keeps every node where it is, so the moved-to tree is valid as it stands.
    KdTree(KdTree&& other) noexcept
        : header(other.header), points(std::move(other.points)), nodes_(std::move(other.nodes_)) {
        other.header = nullptr;
    }

    KdTree& operator=(KdTree other) noexcept {
        swap(other);
        return *this;
    }

    void swap(KdTree& other) noexcept {
        std::swap(header, other.header);
        points.swap(other.points);
        nodes_.swap(other.nodes_);
    }
    friend void swap(KdTree& a, KdTree& b) noexcept { a.swap(b); }

    // The root: the header's first child, or the header itself when it has none.
    // Requires a header.
    iterator root() const noexcept { return iterator(header->first_child ? header->first_child : header); }

    // Takes ownership of a block of linked nodes whose first element is the header.
    void adopt_nodes(std::vector<node_type>&& nodes) noexcept {
        nodes_ = std::move(nodes);
        header = nodes_.empty() ? nullptr : &nodes_.front();
    }

    // The nodes this tree owns, header first (empty when the client owns the nodes).
    const std::vector<node_type>& owned_nodes() const noexcept { return nodes_; }

    const node_type* header = nullptr;  // its first child is the root
    std::vector<P> points;              // point i is element i

private:
    void repoint_from(const std::vector<node_type>& source) noexcept {
        if (source.empty()) return;
        const node_type* begin = source.data();
        const node_type* end = begin + source.size();
        auto repoint = [&](const node_type*& link) {
            if (link >= begin && link < end) link = nodes_.data() + (link - begin);
        };
        repoint(header);
        for (node_type& node : nodes_) {
            repoint(node.first_child);
            repoint(node.second_child);
        }
    }

    std::vector<node_type> nodes_;
};

}  // namespace Quorix

#endif
