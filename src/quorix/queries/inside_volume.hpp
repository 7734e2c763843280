// The volume query handle and its sphere range search.
//
// The search walks depth-first on the workspace's stack and classifies each child's
// box against the sphere: a box that misses it is skipped, a box inside it has its
// whole subtree taken without a single distance, and only the leaves whose box meets
// the sphere partly have their points measured. Records come in a fixed order: the
// second child's subtree before the first child's, a leaf's points in the order of
// its index list.
#ifndef QUORIX_SRC_INSIDE_VOLUME_HPP
#define QUORIX_SRC_INSIDE_VOLUME_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <quorix/kd_tree.hpp>
#include <quorix/kernels.hpp>
#include <quorix/queries/inside_volume.hpp>

#include "detail/append_record.hpp"
#include "detail/prefetch.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// The record {i, 0, points + i} for each index of a leaf, as a forward iterator, so
// that a leaf whose records fit into the result's spare capacity is appended in one
// pass without a capacity test per record.
template <class P>
class leaf_records {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = neighbor<P>;
    using difference_type = std::ptrdiff_t;
    using pointer = const neighbor<P>*;
    using reference = neighbor<P>;

    leaf_records(const std::uint64_t* index, const P* points) noexcept : index_(index), points_(points) {}

    neighbor<P> operator*() const noexcept { return neighbor<P>{*index_, 0.0f, points_ + *index_}; }
    leaf_records& operator++() noexcept {
        ++index_;
        return *this;
    }
    leaf_records operator++(int) noexcept {
        leaf_records old = *this;
        ++index_;
        return old;
    }
    friend bool operator==(const leaf_records& a, const leaf_records& b) noexcept { return a.index_ == b.index_; }
    friend bool operator!=(const leaf_records& a, const leaf_records& b) noexcept { return a.index_ != b.index_; }
    friend difference_type operator-(const leaf_records& a, const leaf_records& b) noexcept {
        return a.index_ - b.index_;
    }

private:
    const std::uint64_t* index_;
    const P* points_;
};

// Appends the records of `count` indices: with one insert when they fit into the
// result's spare capacity, which then cannot allocate or fail; otherwise one at a
// time, so that a failing growth leaves exactly the records that appending them one
// by one would have left.
template <class P>
inline void append_records(const std::uint64_t* indices, std::size_t count, const P* points,
                           neighborhood<P>& result) {
    if (count <= result.capacity() - result.size()) {
        result.insert(result.end(), leaf_records<P>(indices, points), leaf_records<P>(indices + count, points));
        return;
    }
    for (std::size_t j = 0; j < count; ++j)
        append_record(result, neighbor<P>{indices[j], 0.0f, points + indices[j]});
}

// True when point p is beyond the sphere (its squared distance to the centre strictly
// greater than r2); NaN is not beyond.
template <std::size_t N>
inline bool point_beyond(const vector4f<N>& centre, const vector4f<N>& p, float r2) noexcept {
    return distance_squared(centre, p) > r2;
}
inline bool point_beyond(const vectorNf& centre, const vectorNf& p, float r2) noexcept {
    return distance_squared_bounded(centre, p, r2) > r2;
}

// Appends a record for every point of a leaf that is not beyond the sphere, in the
// leaf's order. The indices that pass are gathered without a branch per point, so
// that the reads of scattered points overlap, and appended a batch at a time.
template <class P>
inline void test_leaf(const std::vector<std::uint64_t>& indices, const P* points,
                      const Tessary::Solids::Sphere<P>& sphere, neighborhood<P>& result) {
    constexpr std::size_t batch = 32;
    std::uint64_t passed[batch];
    const float r2 = sphere.squared_radius;
    const std::uint64_t* index = indices.data();
    const std::uint64_t* const end = index + indices.size();
    while (index != end) {
        const std::size_t left = static_cast<std::size_t>(end - index);
        const std::size_t count = left < batch ? left : batch;
        std::size_t kept = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint64_t i = index[j];
            passed[kept] = i;
            kept += point_beyond(sphere.center, points[i], r2) ? 0 : 1;
        }
        append_records(passed, kept, points, result);
        index += count;
    }
}

// Appends a record for every index of a leaf, measuring nothing.
template <class P>
inline void take_leaf(const std::vector<std::uint64_t>& indices, const P* points, neighborhood<P>& result) {
    append_records(indices.data(), indices.size(), points, result);
}

// How a node's box lies to the sphere: 0 apart, 1 partly inside, 2 inside. The same
// decisions as classify; the four-float form is written out here so that it inlines
// into the walk, with the same terms summed in the same order.
template <std::size_t N>
inline int box_position(const Tessary::Solids::Sphere<vector4f<N>>& sphere,
                        const BoundingBox<vector4f<N>>& box) noexcept {
    using Quorix::detail::clamp_to;
    using Quorix::detail::farthest_of;
    using Quorix::detail::squared_difference;
    const vector4f<N>& c = sphere.center;
    const float r2 = sphere.squared_radius;
    float near = squared_difference(c[0], clamp_to(c[0], box.lower[0], box.upper[0]));
    for (std::size_t k = 1; k < N; ++k) near += squared_difference(c[k], clamp_to(c[k], box.lower[k], box.upper[k]));
    if (near > r2) return 0;
    float far = squared_difference(c[0], farthest_of(c[0], box.lower[0], box.upper[0]));
    for (std::size_t k = 1; k < N; ++k) far += squared_difference(c[k], farthest_of(c[k], box.lower[k], box.upper[k]));
    return far > r2 ? 1 : 2;
}
inline int box_position(const Tessary::Solids::Sphere<vectorNf>& sphere, const BoundingBox<vectorNf>& box) noexcept {
    std::int32_t contained = 0;
    if (!classify(sphere, box, contained)) return 0;
    return contained ? 2 : 1;
}

// The lines of a node's box, which the walk reads first when it reaches the node.
template <class P>
inline void prefetch_box(const KdTreeNode<P>* node) noexcept {
    const char* box = reinterpret_cast<const char*>(&node->box);
    prefetch_line(box);
    prefetch_line(box + sizeof(node->box) - 1);
}

template <class P>
inline void prefetch_points(const std::vector<std::uint64_t>& indices, const P* points) noexcept {
    for (const std::uint64_t i : indices) prefetch_line(points + i);
}

// The walk itself. The stack's entries carry true for a node whose box meets the
// sphere only partly and false for one inside it (its own box or an ancestor's).
//
// The walk keeps the node it is on in hand instead of pushing it and popping it at
// once: after pushing the first child it goes straight on into the second, which is
// what popping the top would give. The order of visits, and so of records, is that of
// the plain push-both-then-pop walk; the stack only holds one entry less per level.
template <class P>
void sphere_walk(const Tessary::Solids::Sphere<P>& sphere, const KdTreeNode<P>* node, const P* points,
                 TraversalStack<P>& stack, neighborhood<P>& result) {
    using Node = KdTreeNode<P>;
    using Entry = TraversalEntry<P>;

    // A root leaf without points finds nothing whatever its box says; its box is not
    // read, since a tree built from no N-D points cannot know their dimension count.
    if (!node->first_child && node->indices.empty()) return;
    int position = box_position(sphere, node->box);
    if (position == 0) return;

    for (;;) {
        if (position == 1) {
            // The box meets the sphere partly: classify the children, or measure.
            if (const Node* first = node->first_child) {
                const Node* second = node->second_child;
                const int first_position = box_position(sphere, first->box);
                const int second_position = box_position(sphere, second->box);
                // What the children will need: the boxes of a partly inside child's
                // children; for the first child, which waits while the second's
                // subtree is searched, also the points of a partly inside leaf.
                if (first_position == 1) {
                    if (first->first_child) {
                        prefetch_box(first->first_child);
                        prefetch_box(first->second_child);
                    } else {
                        prefetch_points(first->indices, points);
                    }
                }
                if (second_position == 1 && second->first_child) {
                    prefetch_box(second->first_child);
                    prefetch_box(second->second_child);
                }
                if (second_position != 0) {
                    if (first_position != 0) stack.push(Entry(first, first_position == 1));
                    node = second;
                    position = second_position;
                    continue;
                }
                if (first_position != 0) {
                    node = first;
                    position = first_position;
                    continue;
                }
            } else {
                test_leaf(node->indices, points, sphere, result);
            }
        } else {
            // Inside the sphere: every point below is taken, no box looked at again.
            if (const Node* first = node->first_child) {
                stack.push(Entry(first, false));
                node = node->second_child;
                continue;
            }
            take_leaf(node->indices, points, result);
        }
        if (stack.empty()) return;
        const Entry& top = stack.top();
        node = top.first.position;
        position = top.second ? 1 : 2;
        stack.pop();
    }
}

// The workspace's memory comes first, then its fields in declaration order: the tree,
// the stack with its initial storage (built in place), the root and the point array.
// If the stack cannot get its storage, the new-expression releases the memory.
template <class Workspace, class Tree>
Workspace* new_workspace(const Tree& tree) {
    using Stack = decltype(Workspace::stack);
    return new Workspace{&tree, Stack(), tree.root(), tree.points.data()};
}

}  // namespace detail

// The shared pointer's count block comes last; if that allocation fails,
// boost::shared_ptr deletes the workspace it was given (stack storage included)
// before the exception goes on: its documented guarantee for construction from a
// pointer.
template <class Tree>
inside_volume<Tree>::inside_volume(const Tree& tree) : ws(detail::new_workspace<workspace>(tree)) {}

template <class Tree>
inside_volume<Tree>::inside_volume(const inside_volume& other) noexcept : ws(other.ws) {}

// shared_ptr's assignment copies the source's pointer, with its increment, before it
// releases the former one, so self-assignment and assignment between sharers are safe.
template <class Tree>
inside_volume<Tree>& inside_volume<Tree>::operator=(const inside_volume& other) noexcept {
    ws = other.ws;
    return *this;
}

template <class Tree>
inside_volume<Tree>::~inside_volume() {}

template <class Tree>
template <class Volume>
void inside_volume<Tree>::search(const Volume& volume, neighborhood<point_type>& result) {
    workspace& w = *ws;
    try {
        detail::sphere_walk(volume, w.root.position, w.points, w.stack, result);
    } catch (...) {
        // Entries left pending would be popped by the next search and walked with its
        // sphere; emptying the stack here keeps the handle usable.
        while (!w.stack.empty()) w.stack.pop();
        throw;
    }
}

}  // namespace Queries
}  // namespace Quorix

#endif
