// Finds the leaf a point falls in, by its rank among the tree's leaves in depth-first
// order (first child first). Queries sorted by that rank are answered leaf after leaf,
// so each query finds most of the nodes and points it reads already in cache.
//
// The locator keeps its own compact copy of the tree's inner nodes (split coordinate,
// split value and where the second child is, 24 bytes a node), laid out in depth-first
// order whatever the tree's own node layout, so a descent touches few cache lines.
// It descends as the exact search enters its near child: to the first child when
// split_value >= point[split_dimension].
#ifndef QUORIX_QUERIES_DETAIL_LEAF_LOCATOR_HPP
#define QUORIX_QUERIES_DETAIL_LEAF_LOCATOR_HPP

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

template <class P>
class leaf_locator {
public:
    // Copies the shape of the tree under `root` (walked on an explicit stack, so a
    // degenerate deep tree cannot overflow the call stack).
    explicit leaf_locator(const KdTreeNode<P>* root) {
        constexpr std::size_t no_parent = static_cast<std::size_t>(-1);
        struct pending {
            const KdTreeNode<P>* node;
            std::size_t parent;  // the node this one is the second child of, if any
        };
        std::vector<pending> stack{{root, no_parent}};
        while (!stack.empty()) {
            const pending top = stack.back();
            stack.pop_back();
            const std::size_t position = steps_.size();
            if (top.parent != no_parent) steps_[top.parent].link = position;
            step s;
            if (top.node->first_child) {
                s.split_dimension = top.node->split_dimension;
                s.split_value = top.node->split_value;
                s.leaf = false;
                // The first child is popped next, so it lands right after its parent.
                stack.push_back({top.node->second_child, position});
                stack.push_back({top.node->first_child, no_parent});
            } else {
                s.leaf = true;
                s.link = leaf_count_++;
            }
            steps_.push_back(s);
        }
    }

    std::size_t leaf_count() const noexcept { return leaf_count_; }

    // The depth-first rank of the leaf that `point` descends to.
    std::size_t leaf_of(const P& point) const noexcept {
        const float* c = Quorix::detail::point_traits<P>::coordinates(point);
        std::size_t position = 0;
        while (!steps_[position].leaf) {
            const step& s = steps_[position];
            position = s.split_value >= c[s.split_dimension] ? position + 1 : s.link;
        }
        return steps_[position].link;
    }

private:
    struct step {
        std::uint64_t split_dimension = 0;
        float split_value = 0.0f;
        bool leaf = true;
        std::size_t link = 0;  // inner node: position of the second child; leaf: its rank
    };

    std::vector<step> steps_;
    std::size_t leaf_count_ = 0;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
