// Asking for cache lines ahead of their use. The searches wait mostly on memory: a
// node's children, a postponed subtree's box and a leaf's points lie anywhere in
// memory, and asking for them early lets their loads overlap with the work in
// between. A hint changes no result.
#ifndef QUORIX_QUERIES_DETAIL_PREFETCH_HPP
#define QUORIX_QUERIES_DETAIL_PREFETCH_HPP

#include <cstddef>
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

constexpr std::size_t cache_line_bytes = 64;

// The points of a leaf, given by its index list [index, end). A list whose first and
// last entries lie count - 1 apart is taken for one ascending run, as every leaf of a
// leaf-ordered tree is: its points then lie side by side, and one hint per cache line
// covers them, where one per point would ask for each line several times. Should the
// guess be wrong (repeated or unordered indices), only the hint misses.
template <class P>
inline void prefetch_leaf_points(const std::uint64_t* index, const std::uint64_t* end, const P* points) noexcept {
    if (index == end) return;
    const std::uint64_t count = static_cast<std::uint64_t>(end - index);
    if (end[-1] - index[0] == count - 1) {
        const char* line = reinterpret_cast<const char*>(points + index[0]);
        const char* const last = reinterpret_cast<const char*>(points + end[-1] + 1) - 1;
        for (; line < last; line += cache_line_bytes) prefetch_line(line);
        prefetch_line(last);  // the last line, when the run does not start on a line boundary
        return;
    }
    for (; index != end; ++index) prefetch_line(points + *index);
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
