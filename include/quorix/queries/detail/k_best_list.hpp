// The k-best list kept sorted at every moment (see k_best.hpp for the contract).
#ifndef QUORIX_QUERIES_DETAIL_K_BEST_LIST_HPP
#define QUORIX_QUERIES_DETAIL_K_BEST_LIST_HPP

#include <cstdint>
#include <limits>

#include <quorix/queries/detail/k_best.hpp>
#include <quorix/queries/detail/ranked_records.hpp>
#include <quorix/queries/detail/sorted_insertion.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Records in ascending squared distance, ties in the order offered. A new record goes
// behind every record that is not farther; once n are held, a record that gets in
// pushes out the last one.
template <class Storage, bound_rule Rule>
class k_best_list {
public:
    using record_type = typename Storage::record_type;
    using kind = record_kind<record_type>;

    k_best_list(Storage storage, std::uint64_t n, float r2) noexcept : storage_(storage), n_(n), r2_(r2) {
        // A list that keeps nothing is full from the start and never moves its bound.
        if (n_ == 0) first_ = last_ = &nothing_;
    }
    // The form a heap is made with: a sorted list needs no point addresses.
    k_best_list(Storage storage, std::uint64_t n, float r2, typename kind::points_pointer) noexcept
        : k_best_list(storage, n, r2) {}
    // Copies would point into each other's sentinel.
    k_best_list(const k_best_list&) = delete;
    k_best_list& operator=(const k_best_list&) = delete;

    static constexpr bool bound_is_inclusive = false;
    static constexpr bool filters_first_leaf = true;
    QUORIX_WALK_INLINE float bound() const noexcept { return r2_; }

    QUORIX_WALK_INLINE void offer(std::uint64_t i, float s, typename kind::point_pointer point) {
        if (s >= r2_) return;
        const record_type record = kind::make(i, s, point);
        if (count_ < n_) return append(record);
        // The same as appending and dropping the (n+1)-th, without the growth.
        if (last_->squared_distance > s) {
            insert_sorted(first_, last_, record);
            if (Rule == bound_rule::when_full) r2_ = last_->squared_distance;
        }
        if (Rule == bound_rule::past_full) r2_ = last_->squared_distance;
    }

    std::uint64_t size() const noexcept { return count_; }
    std::uint64_t capacity() const noexcept { return n_; }
    bool full() const noexcept { return count_ == n_; }
    const record_type& operator[](std::uint64_t k) const noexcept { return storage_.records()[k]; }

    // For a full list that has been offered more than n candidates, some of them left
    // out beforehand: the bound the (n+1)-th would have set.
    void bound_to_last() noexcept { r2_ = last_->squared_distance; }

    // Fills an empty list with `count` (at most n) records, sorted, as offering the
    // `candidates` candidates of which they are the first would have: the records, and
    // the bound where the rule moves it. A first-leaf filter hands a leaf over this way.
    void fill_sorted(const record_type* sorted, std::uint64_t count, std::uint64_t candidates) {
        for (std::uint64_t k = 0; k < count; ++k) storage_.append(k, sorted[k]);
        count_ = count;
        if (count_ != n_ || n_ == 0) return;
        hold_full();
        if (Rule == bound_rule::when_full || candidates > n_) r2_ = last_->squared_distance;
    }

    // Takes over `count` records already in the storage, sorted, and the bound that goes
    // with them (a heap hands its records over this way).
    void adopt(std::uint64_t count, float r2) noexcept {
        count_ = count;
        r2_ = r2;
        if (count_ == n_ && n_ != 0) hold_full();
    }

    // The records are sorted at every moment: nothing is left to do when the walk ends.
    void settle() noexcept {}

private:
    QUORIX_WALK_INLINE void append(const record_type& record) {
        storage_.append(count_, record);
        record_type* const first = storage_.records();
        insert_sorted(first, first + count_, record);
        if (++count_ == n_) {
            hold_full();
            if (Rule == bound_rule::when_full) r2_ = last_->squared_distance;
        }
    }

    // A full list no longer grows, so its storage stays where it is: its first and last
    // records are found once instead of at every offer.
    void hold_full() noexcept {
        first_ = storage_.records();
        last_ = first_ + (n_ - 1);
    }

    Storage storage_;
    const std::uint64_t n_;
    std::uint64_t count_ = 0;
    float r2_;
    record_type* first_ = nullptr;
    record_type* last_ = nullptr;
    // The last record of a list that keeps none: no distance is below a NaN.
    record_type nothing_ = kind::make(0, std::numeric_limits<float>::quiet_NaN(), {});
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
