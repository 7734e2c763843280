// Partitioning build records and selecting the n-th of them by key, leaving them in
// exactly the order std::partition and std::nth_element of GNU libstdc++ leave them
// in, but with far fewer mispredicted branches.
//
// The tree a build makes depends on that order: records whose keys tie with a split
// value may land on either side of it, and the order within a side decides how the
// next split, and the sample it brackets its median with, sees them. Both standard
// algorithms are Hoare partitions: they swap the k-th record from the left that must
// move with the k-th from the right that must move, until the two meet. Which records
// those are depends only on the keys where the scans reach them, so here they are
// found a block at a time, each record's test adding its offset to a list instead of
// taking a branch, and the pairs are swapped in the same order; the last steps, where
// the scans meet, are taken one record at a time as the standard algorithms take them.
// The selection's other steps (median of three, the depth limit and its heap select,
// the insertion sort of the last few records) are theirs step for step, so every
// build makes the same tree with any standard library.
#ifndef QUORIX_DETAIL_RECORD_SELECTION_HPP
#define QUORIX_DETAIL_RECORD_SELECTION_HPP

#include <algorithm>
#include <cstddef>
#include <utility>

namespace Quorix {
namespace detail {

// Records tested a block at a time; offsets within a block fit in a byte.
constexpr std::size_t record_partition_block = 128;
// Ranges shorter than this are partitioned one record at a time: the blocks' set-up
// would cost more than the branches it spares.
constexpr std::ptrdiff_t record_partition_min_blocked = 256;

// Writes to `offsets`, in order, each i < n for which stop(from[step * i]) holds, and
// returns how many: a test adds to a count instead of taking a branch.
template <class T, class Stop>
std::size_t offsets_of_stops(const T* from, std::ptrdiff_t step, std::size_t n, Stop& stop, unsigned char* offsets) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        offsets[count] = static_cast<unsigned char>(i);
        count += stop(from[step * static_cast<std::ptrdiff_t>(i)]) ? 1 : 0;
    }
    return count;
}

// The Hoare partition of [first, last), ending as the scans meet: the k-th record from
// the left for which left_stop holds is swapped with the k-th from the right for which
// right_stop holds, k = 1, 2, ..., as long as the first lies left of the second.
// Returns the first position at or after the last left record swapped (`first` if
// none) where left_stop held when the left scan got there, or the last right record
// swapped, whichever comes first (`last` if neither).
template <class T, class LeftStop, class RightStop>
T* paired_partition(T* first, T* last, LeftStop left_stop, RightStop right_stop) {
    // Where the one-record-at-a-time scans resume: after the last left record swapped,
    // and before the last right one.
    T* resume_left = first;
    T* resume_right = last;
    if (last - first >= record_partition_min_blocked) {
        constexpr std::size_t block = record_partition_block;
        unsigned char left[block], right[block];
        std::size_t left_count = 0, left_next = 0, right_count = 0, right_next = 0;
        T* left_base = first;  // the left block starts here
        T* right_base = last;  // the right block ends here
        T* unscanned_begin = first;
        T* unscanned_end = last;
        // Every left block lies left of every right block, so each left record found is
        // left of each right one: all pairs are swapped until a side runs out.
        for (;;) {
            if (left_next == left_count) {
                if (unscanned_begin == unscanned_end) break;
                const std::size_t n = std::min<std::size_t>(block, unscanned_end - unscanned_begin);
                left_base = unscanned_begin;
                left_next = 0;
                left_count = offsets_of_stops(left_base, 1, n, left_stop, left);
                unscanned_begin += n;
            }
            if (right_next == right_count) {
                if (unscanned_begin == unscanned_end) break;
                const std::size_t n = std::min<std::size_t>(block, unscanned_end - unscanned_begin);
                right_base = unscanned_end;
                right_next = 0;
                right_count = offsets_of_stops(right_base - 1, -1, n, right_stop, right);
                unscanned_end -= n;
            }
            const std::size_t pairs = std::min(left_count - left_next, right_count - right_next);
            for (std::size_t p = 0; p < pairs; ++p) {
                T* l = left_base + left[left_next++];
                T* r = right_base - 1 - right[right_next++];
                std::swap(*l, *r);
                resume_left = l + 1;
                resume_right = r;
            }
        }
        // Records found but not swapped are still where they were: the scans below
        // find them again.
    }
    T* l = resume_left;
    T* h = resume_right;
    // Where the scans meet (or over a whole short range), the stops of both scans are
    // listed first, without a branch on the keys, then paired as the scans below pair
    // them. The contents they test are the same: a scan never reaches a record already
    // swapped.
    if (h - l <= static_cast<std::ptrdiff_t>(record_partition_block) * 2) {
        if (l == h) return h;  // nothing to scan (and an empty range's pointers may be null)
        constexpr std::size_t most = record_partition_block * 2;
        static_assert(most <= 256, "offsets within the meeting region fit in a byte");
        unsigned char left[most], right[most];
        const std::size_t n = static_cast<std::size_t>(h - l);
        const std::size_t left_count = offsets_of_stops(l, 1, n, left_stop, left);
        const std::size_t right_count = offsets_of_stops(h - 1, -1, n, right_stop, right);
        T* const base = l;
        for (std::size_t k = 0;; ++k) {
            if (k == left_count || base + left[k] >= h) return h;
            T* const found_left = base + left[k];
            if (k == right_count || base + (n - 1 - right[k]) <= found_left) return found_left;
            h = base + (n - 1 - right[k]);
            std::swap(*found_left, *h);
        }
    }
    for (;;) {
        while (l < h && !left_stop(*l)) ++l;
        if (l == h) return h;
        T* r = h;
        do {
            --r;
        } while (r > l && !right_stop(*r));
        if (r == l) return l;
        std::swap(*l, *r);
        h = r;
        ++l;
    }
}

// std::partition(first, last, pred), record for record.
template <class T, class Pred>
T* partition_records(T* first, T* last, Pred pred) {
    return paired_partition(
        first, last, [&](const T& x) { return !pred(x); }, [&](const T& x) { return static_cast<bool>(pred(x)); });
}

namespace record_selection {

// libstdc++'s heap steps, for the selection's depth limit.
template <class T, class Less>
void push_heap(T* first, std::ptrdiff_t hole, std::ptrdiff_t top, T value, Less& less) {
    std::ptrdiff_t parent = (hole - 1) / 2;
    while (hole > top && less(first[parent], value)) {
        first[hole] = first[parent];
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = value;
}

template <class T, class Less>
void adjust_heap(T* first, std::ptrdiff_t hole, std::ptrdiff_t length, T value, Less& less) {
    const std::ptrdiff_t top = hole;
    std::ptrdiff_t second = hole;
    while (second < (length - 1) / 2) {
        second = 2 * (second + 1);
        if (less(first[second], first[second - 1])) --second;
        first[hole] = first[second];
        hole = second;
    }
    if ((length & 1) == 0 && second == (length - 2) / 2) {
        second = 2 * (second + 1);
        first[hole] = first[second - 1];
        hole = second - 1;
    }
    push_heap(first, hole, top, value, less);
}

template <class T, class Less>
void heap_select(T* first, T* middle, T* last, Less& less) {
    const std::ptrdiff_t length = middle - first;
    if (length >= 2) {
        for (std::ptrdiff_t parent = (length - 2) / 2;; --parent) {
            adjust_heap(first, parent, length, first[parent], less);
            if (parent == 0) break;
        }
    }
    for (T* i = middle; i < last; ++i) {
        if (!less(*i, *first)) continue;
        const T value = *i;
        *i = *first;
        adjust_heap(first, std::ptrdiff_t{0}, length, value, less);
    }
}

template <class T, class Less>
void move_median_to_first(T* result, T* a, T* b, T* c, Less& less) {
    if (less(*a, *b)) {
        if (less(*b, *c))
            std::swap(*result, *b);
        else if (less(*a, *c))
            std::swap(*result, *c);
        else
            std::swap(*result, *a);
    } else if (less(*a, *c)) {
        std::swap(*result, *a);
    } else if (less(*b, *c)) {
        std::swap(*result, *c);
    } else {
        std::swap(*result, *b);
    }
}

template <class T, class Less>
void insertion_sort(T* first, T* last, Less& less) {
    if (first == last) return;
    for (T* i = first + 1; i != last; ++i) {
        const T value = *i;
        if (less(value, *first)) {
            std::move_backward(first, i, i + 1);
            *first = value;
            continue;
        }
        T* hole = i;
        for (T* next = i - 1; less(value, *next); --next) {
            *hole = *next;
            hole = next;
        }
        *hole = value;
    }
}

inline std::ptrdiff_t floor_log2(std::ptrdiff_t n) noexcept {
    std::ptrdiff_t log = 0;
    while (n > 1) n >>= 1, ++log;
    return log;
}

}  // namespace record_selection

// std::nth_element(first, nth, last) ordered by key(record) < key(record), record for
// record, with a depth limit of `depth_limit` partitions (the standard algorithm's
// own is 2 floor(log2(last - first)); see select_nth below).
template <class T, class Key>
void select_nth_with_depth_limit(T* first, T* nth, T* last, std::ptrdiff_t depth_limit, Key key) {
    auto less = [&](const T& x, const T& y) { return key(x) < key(y); };
    while (last - first > 3) {
        if (depth_limit == 0) {
            record_selection::heap_select(first, nth + 1, last, less);
            std::swap(*first, *nth);
            return;
        }
        --depth_limit;
        record_selection::move_median_to_first(first, first + 1, first + (last - first) / 2, last - 1, less);
        // The pivot stays at `first` while the records after it are partitioned: the
        // left scan stops at keys not below it, the right one at keys not above it.
        const auto pivot = key(*first);
        T* cut = paired_partition(
            first + 1, last, [&](const T& x) { return !(key(x) < pivot); },
            [&](const T& x) { return !(pivot < key(x)); });
        if (cut <= nth)
            first = cut;
        else
            last = cut;
    }
    record_selection::insertion_sort(first, last, less);
}

// std::nth_element(first, nth, last) ordered by key(record) < key(record), record for
// record.
template <class T, class Key>
void select_nth(T* first, T* nth, T* last, Key key) {
    if (first == last || nth == last) return;
    select_nth_with_depth_limit(first, nth, last, 2 * record_selection::floor_log2(last - first), key);
}

}  // namespace detail
}  // namespace Quorix

#endif
