// The volume query handle and its sphere range search.
//
// The search walks depth-first on the workspace's stack and classifies each child's
// box against the sphere: a box that misses it is skipped, a box inside it has its
// whole subtree taken without a single distance, and only the leaves whose box meets
// the sphere partly have their points measured. Records come in a fixed order: the
// second child's subtree before the first child's, a leaf's points in the order of
// its index list.
#ifndef QUORIX_SRC_SPHERE_SEARCH_HPP
#define QUORIX_SRC_SPHERE_SEARCH_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/kd_tree.hpp>
#include <quorix/kernels.hpp>
#include <quorix/queries/inside_volume.hpp>

#include <quorix/queries/detail/distance_lanes.hpp>
#include <quorix/queries/detail/leaf_records.hpp>
#include <quorix/queries/detail/leaf_scan.hpp>
#include <quorix/queries/detail/prefetch.hpp>
#include <quorix/queries/detail/sphere_records.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Appends a record for every point of a leaf that is not beyond the sphere, in the
// leaf's order, a batch at a time. Point by point, with the early exit; the overloads
// below measure four points at once.
template <class P>
inline void test_leaf(const std::vector<std::uint64_t>& indices, const P* points,
                      const Tessary::Solids::Sphere<P>& sphere, neighborhood<P>& result) {
    constexpr std::size_t batch = sphere_records<P>::batch;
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
            kept += distance_squared_bounded(sphere.center, points[i], r2) > r2 ? 0 : 1;
        }
        append_records(passed, kept, points, result);
        index += count;
    }
}

#ifdef QUORIX_SSE2
// N-D points four at a time (distance_lanes.hpp), with the answers of the early exit:
// four independent sums run to the end sooner than one sum stops early, even when
// most points lie far outside the sphere.
inline void test_leaf(const std::vector<std::uint64_t>& indices, const vectorNf* points,
                      const Tessary::Solids::Sphere<vectorNf>& sphere, neighborhood<vectorNf>& result) {
    constexpr std::size_t batch = sphere_records<vectorNf>::batch;
    std::uint64_t passed[batch];
    const float r2 = sphere.squared_radius;
    const std::size_t dimension = sphere.center.size();
    const float* const q = sphere.center.data().begin();
    const std::uint64_t* index = indices.data();
    const std::uint64_t* const end = index + indices.size();
    while (index != end) {
        const std::size_t left = static_cast<std::size_t>(end - index);
        const std::size_t count = left < batch ? left : batch;
        std::size_t kept = 0;
        std::size_t j = 0;
        for (; j + 4 <= count; j += 4) {
            const float* const point[4] = {points[index[j]].data().begin(), points[index[j + 1]].data().begin(),
                                           points[index[j + 2]].data().begin(), points[index[j + 3]].data().begin()};
            int beyond = beyond_lanes(q, point, dimension, r2);
            for (int lane = 0; lane < 4; ++lane, beyond >>= 1) {
                passed[kept] = index[j + lane];
                kept += ~beyond & 1;
            }
        }
        for (; j < count; ++j) {
            const std::uint64_t i = index[j];
            passed[kept] = i;
            kept += distance_squared_bounded(sphere.center, points[i], r2) > r2 ? 0 : 1;
        }
        append_records(passed, kept, points, result);
        index += count;
    }
}
#endif

template <std::size_t N>
inline void test_leaf(const std::vector<std::uint64_t>& indices, const vector4f<N>* points,
                      const Tessary::Solids::Sphere<vector4f<N>>& sphere, neighborhood<vector4f<N>>& result) {
    sphere_records<vector4f<N>> sink(points, sphere.squared_radius, result);
    const std::uint64_t* index = indices.data();
    const std::uint64_t* const end = index + indices.size();
    while (index != end) {
        const std::size_t left = static_cast<std::size_t>(end - index);
        const std::uint64_t* const stop = index + (left < sink.batch ? left : sink.batch);
        scan_leaf(index, stop, points, sphere.center, sink);
        sink.flush();
        index = stop;
    }
}

// Appends a record for every index of a leaf, measuring nothing.
template <class P>
inline void take_leaf(const std::vector<std::uint64_t>& indices, const P* points, neighborhood<P>& result) {
    append_records(indices.data(), indices.size(), points, result);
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
    box_position position = position_of(sphere, node->box);
    if (position == box_position::outside) return;

    for (;;) {
        if (position == box_position::partly_inside) {
            // The box meets the sphere partly: classify the children, or measure.
            if (const Node* first = node->first_child) {
                const Node* second = node->second_child;
                const box_position first_position = position_of(sphere, first->box);
                const box_position second_position = position_of(sphere, second->box);
                // What the children will need: the boxes of a partly inside child's
                // children; for the first child, which waits while the second's
                // subtree is searched, also the points of a partly inside leaf.
                if (first_position == box_position::partly_inside) {
                    if (first->first_child) {
                        prefetch_box(first->first_child);
                        prefetch_box(first->second_child);
                    } else {
                        prefetch_leaf_points(first->indices.data(), first->indices.data() + first->indices.size(),
                                             points);
                    }
                }
                if (second_position == box_position::partly_inside && second->first_child) {
                    prefetch_box(second->first_child);
                    prefetch_box(second->second_child);
                }
                if (second_position != box_position::outside) {
                    if (first_position != box_position::outside)
                        stack.push(Entry(first, first_position == box_position::partly_inside));
                    node = second;
                    position = second_position;
                    continue;
                }
                if (first_position != box_position::outside) {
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
        position = top.second ? box_position::partly_inside : box_position::inside;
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
