// The k-best lists of the nearest-neighbour searches: one contract, two ways of
// keeping the records (a short sorted list, k_best_list.hpp; a heap for long lists,
// k_best_heap.hpp), each over either storage of record_storage.hpp.
//
// What a walk and a leaf scan use of a list (the scan's side is leaf_scan.hpp's sink):
//     static constexpr bool bound_is_inclusive = false;  // a point at the bound is not kept
//     static constexpr bool filters_first_leaf;         // see below
//     float bound() const;              // only points strictly nearer may still be kept
//     void offer(std::uint64_t index, float squared_distance, const P* point);
//     std::uint64_t size() const;       // records held
//     std::uint64_t capacity() const;   // n, the most it keeps
//     bool full() const;                // size() == capacity()
//     const neighbor<P>& operator[](std::uint64_t k) const;  // once settled
//     void settle() noexcept;           // puts the records in order (when the walk
//                                       // ends, or is left by an exception)
//
// Both keep exactly the same records in the same order, whatever is offered: the n
// first in the order (squared distance, order of offer), NaN distances where plain
// insertion puts them, and both move the bound at the same moments, so a walk makes the
// same decisions whichever it is given. When the bound moves is the list's rule:
// bound_rule::when_full moves it to the n-th squared distance as soon as n records are
// held (the approximate search), bound_rule::past_full only once an (n+1)-th candidate
// has been offered (the exact search). Either way no point that would be kept is
// passed over; what differs is how soon far boxes are dropped.
//
// A list may also offer the first-leaf filter (first_leaf_filter.hpp): a scan of the
// first leaf, into an empty list, that leaves out points which at least n others of the
// same leaf are nearer than. Such a list sets filters_first_leaf and has
//     void bound_to_last() noexcept;    // the bound the (n+1)-th candidate would have set
#ifndef QUORIX_QUERIES_DETAIL_K_BEST_HPP
#define QUORIX_QUERIES_DETAIL_K_BEST_HPP

#include <cstdint>

// The lists' hot members are inlined into the walks whatever the walk's instruction set:
// the batches compile a walk for AVX2 alone (vector_lanes.hpp), and a call from there
// into a member compiled for the default set would cost a switch of the vector state on
// every offered point.
#if defined(__GNUC__) || defined(__clang__)
#define QUORIX_WALK_INLINE inline __attribute__((always_inline))
#else
#define QUORIX_WALK_INLINE inline
#endif

namespace Quorix {
namespace Queries {
namespace detail {

enum class bound_rule { when_full, past_full };

// From this n on, a heap keeps the records: each kept point then costs O(log n)
// instead of shifting the records behind its place. Below it, plain insertion is
// faster, since a short list shifts little.
constexpr std::uint64_t k_best_heap_from = 64;

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
