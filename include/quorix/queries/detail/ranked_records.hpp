// The records a k-best list keeps, and their ranking by squared distance and then by
// the order they were offered in, for the lists that keep a large n in a heap instead
// of shifting a sorted list.
//
// The library's neighbor<P> names its point by address; the batches' records name a
// position in a compact tree, in the form's index type: position_record for sorted
// lists, ranked_position_record for heaps. A neighbor stores its offer rank in its
// point field while the list works (the point's address follows from its index and is
// written back by restore), so the rank costs no storage; a ranked position record has
// a field for it. Ranks are unique, so the ranking
// is a strict total order as long as no squared distance is NaN; the lists hand NaNs
// to plain insertion.
#ifndef QUORIX_QUERIES_DETAIL_RANKED_RECORDS_HPP
#define QUORIX_QUERIES_DETAIL_RANKED_RECORDS_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/queries/neighbor.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// A point found by a batch: its position in the compact tree.
template <class Index>
struct position_record {
    Index index;
    float squared_distance;
};
template <class Index>
struct ranked_position_record {
    Index index;
    float squared_distance;
    std::uint64_t rank;
};

// How a list makes, ranks and finishes each kind of record. `point_pointer` is what an
// offer names the point by, `points_pointer` what the records' addresses are restored
// from.
template <class Record>
struct record_kind;

template <class P>
struct record_kind<neighbor<P>> {
    using point_pointer = const P*;
    using points_pointer = const P*;
    static neighbor<P> make(std::uint64_t i, float s, const P* point) noexcept { return neighbor<P>{i, s, point}; }
    static neighbor<P> ranked(std::uint64_t i, float s, std::uint64_t rank) noexcept {
        return neighbor<P>{i, s, reinterpret_cast<const P*>(static_cast<std::uintptr_t>(rank))};
    }
    static std::uintptr_t rank(const neighbor<P>& r) noexcept { return reinterpret_cast<std::uintptr_t>(r.point); }
    // Writes back the point addresses that the ranks stood in for.
    static void restore(neighbor<P>* first, neighbor<P>* last, const P* points) noexcept {
        for (; first != last; ++first) first->point = points + first->index;
    }
};

template <class Index>
struct record_kind<position_record<Index>> {
    using point_pointer = std::nullptr_t;
    using points_pointer = std::nullptr_t;
    static position_record<Index> make(std::uint64_t i, float s, std::nullptr_t) noexcept {
        return {static_cast<Index>(i), s};
    }
};

template <class Index>
struct record_kind<ranked_position_record<Index>> {
    using point_pointer = std::nullptr_t;
    using points_pointer = std::nullptr_t;
    static ranked_position_record<Index> make(std::uint64_t i, float s, std::nullptr_t) noexcept {
        return {static_cast<Index>(i), s, 0};
    }
    static ranked_position_record<Index> ranked(std::uint64_t i, float s, std::uint64_t rank) noexcept {
        return {static_cast<Index>(i), s, rank};
    }
    static std::uint64_t rank(const ranked_position_record<Index>& r) noexcept { return r.rank; }
    static void restore(ranked_position_record<Index>*, ranked_position_record<Index>*, std::nullptr_t) noexcept {}
};

// True when `a` comes before `b`: nearer, or as near and offered earlier.
struct ranks_before {
    template <class Record>
    bool operator()(const Record& a, const Record& b) const noexcept {
        return a.squared_distance < b.squared_distance || (a.squared_distance == b.squared_distance &&
                                                           record_kind<Record>::rank(a) < record_kind<Record>::rank(b));
    }
};

// Replaces the top of a max-heap of `size` records (the last-ranked one) with
// `record`, which ranks before it, moving the hole down until the heap holds again.
template <class Record>
inline void replace_top(Record* heap, std::size_t size, const Record& record) noexcept {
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

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
