// Asking for cache lines ahead of their use. The searches wait mostly on memory: a
// node's children, a postponed subtree's box and a leaf's points lie anywhere in
// memory, and asking for them early lets their loads overlap with the work in
// between. A hint changes no result.
#ifndef QUORIX_SRC_PREFETCH_HPP
#define QUORIX_SRC_PREFETCH_HPP

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <xmmintrin.h>
#endif

#include <quorix/kd_tree_node.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

inline void prefetch_line(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#elif defined(_MSC_VER)
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
    (void)address;
#endif
}

// Every line of a node (links, split, box and index list), for a node spanning up to
// three lines: what a search reads of a node it descends through or ends in.
template <class P>
inline void prefetch_node(const KdTreeNode<P>* node) noexcept {
    const char* const first = reinterpret_cast<const char*>(node);
    prefetch_line(first);
    prefetch_line(first + sizeof(KdTreeNode<P>) / 2);
    prefetch_line(first + sizeof(KdTreeNode<P>) - 1);
}

// The lines of a node's box, for a walk that decides on the box before anything else.
template <class P>
inline void prefetch_box(const KdTreeNode<P>* node) noexcept {
    const char* const box = reinterpret_cast<const char*>(&node->box);
    prefetch_line(box);
    prefetch_line(box + sizeof(node->box) - 1);
}

// The points of a leaf, given by its index list [index, end).
template <class P>
inline void prefetch_leaf_points(const std::uint64_t* index, const std::uint64_t* end, const P* points) noexcept {
    for (; index != end; ++index) prefetch_line(points + *index);
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
