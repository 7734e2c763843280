// Records ranked by squared distance and then by the order they were offered in, for
// the k-best lists that keep a large n in a heap instead of shifting a sorted list.
//
// The offer rank is stored in the record's point field while the list works (the
// point's address follows from its index and is written back by restore_points), so
// the rank costs no storage. Ranks are unique, so the ranking is a strict total order
// as long as no squared distance is NaN; the lists hand NaNs to plain insertion.
#ifndef QUORIX_QUERIES_DETAIL_RANKED_RECORDS_HPP
#define QUORIX_QUERIES_DETAIL_RANKED_RECORDS_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/queries/neighbor.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

template <class P>
inline neighbor<P> ranked_record(std::uint64_t i, float s, std::uint64_t rank) noexcept {
    return neighbor<P>{i, s, reinterpret_cast<const P*>(static_cast<std::uintptr_t>(rank))};
}

// True when `a` comes before `b`: nearer, or as near and offered earlier.
struct ranks_before {
    template <class P>
    bool operator()(const neighbor<P>& a, const neighbor<P>& b) const noexcept {
        return a.squared_distance < b.squared_distance ||
               (a.squared_distance == b.squared_distance &&
                reinterpret_cast<std::uintptr_t>(a.point) < reinterpret_cast<std::uintptr_t>(b.point));
    }
};

// Replaces the top of a max-heap of `size` records (the last-ranked one) with
// `record`, which ranks before it, moving the hole down until the heap holds again.
template <class P>
inline void replace_top(neighbor<P>* heap, std::size_t size, const neighbor<P>& record) noexcept {
    std::size_t hole = 0;
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= size) break;
        if (child + 1 < size && ranks_before()(heap[child], heap[child + 1])) ++child;
        if (!ranks_before()(record, heap[child])) break;
        heap[hole] = heap[child];
        hole = child;
    }
    heap[hole] = record;
}

// Writes back the point addresses that the ranks stood in for.
template <class P>
inline void restore_points(neighbor<P>* first, neighbor<P>* last, const P* points) noexcept {
    for (; first != last; ++first) first->point = points + first->index;
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
