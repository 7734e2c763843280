// The k-best list for a large n, kept as a heap, so that each kept point costs
// O(log n) instead of a shift of the records behind its place (see k_best.hpp for the
// contract).
#ifndef QUORIX_QUERIES_DETAIL_K_BEST_HEAP_HPP
#define QUORIX_QUERIES_DETAIL_K_BEST_HEAP_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <quorix/queries/detail/k_best.hpp>
#include <quorix/queries/detail/k_best_list.hpp>
#include <quorix/queries/detail/ranked_records.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Keeps exactly the records that k_best_list keeps, in the same order, ties included,
// and moves the bound at the same moments: records are ranked as ranked_records.hpp
// describes, appended unsorted while there is room, then kept in a max-heap whose top
// is the last-ranked record. settle() sorts them and writes back their point
// addresses. No other storage is needed, so nothing is allocated beyond the storage's
// own growth.
//
// The ranking is a strict total order only without NaN distances. A NaN can enter only
// while there is room (a full list keeps only points nearer than its last one); the
// records are then settled and plain insertion takes over for the rest of the call,
// reproducing what it makes of NaNs.
//
// The heap is made, and the bound becomes the n-th squared distance, when the list's
// rule moves the bound: at the n-th record, or at the (n+1)-th candidate. A point at
// that distance or farther, offered later, would rank behind all n, so it is not kept.
template <class Storage, bound_rule Rule>
class k_best_heap {
public:
    using record_type = typename Storage::record_type;
    using kind = record_kind<record_type>;

    k_best_heap(Storage storage, std::uint64_t n, float r2, typename kind::points_pointer points) noexcept
        : storage_(storage), n_(n), r2_(r2), points_(points), plain_(storage, n, r2) {}

    static constexpr bool bound_is_inclusive = false;
    static constexpr bool filters_first_leaf = false;
    QUORIX_WALK_INLINE float bound() const noexcept { return plain_mode_ ? plain_.bound() : r2_; }

    QUORIX_WALK_INLINE void offer(std::uint64_t i, float s, typename kind::point_pointer point) {
        if (plain_mode_) return plain_.offer(i, s, point);
        if (!(s < r2_)) {
            // Not nearer than the bound: nothing to keep, unless a NaN arrives while
            // there is still room, which plain insertion keeps.
            if (s != s && count_ < n_) {
                settle();
                plain_.offer(i, s, point);
            }
            return;
        }
        if (count_ < n_) {
            storage_.append(count_, kind::ranked(i, s, rank_));
            ++rank_;
            if (++count_ == n_ && Rule == bound_rule::when_full) make_heap();
            return;
        }
        if (!heap_) {
            // The (n+1)-th candidate: the bound becomes the n-th squared distance.
            make_heap();
            if (!(s < r2_)) return;
        }
        replace_top(storage_.records(), static_cast<std::size_t>(count_), kind::ranked(i, s, rank_));
        ++rank_;
        r2_ = storage_.records()->squared_distance;
    }

    std::uint64_t size() const noexcept { return plain_mode_ ? plain_.size() : count_; }
    std::uint64_t capacity() const noexcept { return n_; }
    bool full() const noexcept { return size() == n_; }
    const record_type& operator[](std::uint64_t k) const noexcept { return storage_.records()[k]; }

    // Sorts the records, gives them back their point addresses and leaves them to plain
    // insertion: the state that plain insertion keeps throughout. Called when the walk
    // ends or is left by an exception; it neither allocates nor throws.
    void settle() noexcept {
        if (plain_mode_) return;
        record_type* const first = storage_.records();
        std::sort(first, first + count_, ranks_before());
        kind::restore(first, first + count_, points_);
        plain_.adopt(count_, r2_);
        plain_mode_ = true;
    }

private:
    void make_heap() noexcept {
        record_type* const first = storage_.records();
        std::make_heap(first, first + count_, ranks_before());
        heap_ = true;
        r2_ = first->squared_distance;
    }

    Storage storage_;
    const std::uint64_t n_;
    std::uint64_t count_ = 0;
    std::uint64_t rank_ = 0;
    float r2_;
    const typename kind::points_pointer points_;
    bool heap_ = false;
    bool plain_mode_ = false;
    k_best_list<Storage, Rule> plain_;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
