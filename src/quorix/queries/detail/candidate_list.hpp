// The k-best list of the approximate search, in storage of fixed size.
#ifndef QUORIX_SRC_CANDIDATE_LIST_HPP
#define QUORIX_SRC_CANDIDATE_LIST_HPP

#include <algorithm>
#include <cstdint>

#include <quorix/queries/neighbor.hpp>

#include "ranked_records.hpp"
#include "sorted_insertion.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// From this capacity on, the list is kept as a heap: each kept point costs O(log n)
// instead of a shift of the records behind it.
constexpr std::uint64_t candidate_heap_from = 64;

// The best records found so far, nearest first; records of equal squared distance in
// the order their points were offered. `records` has room for `capacity` records and
// never grows, so offering a point cannot fail. A leaf scan offers it points (see
// leaf_scan.hpp). settle() puts the records in order before they are read.
//
// A large list keeps the same records, with the same bound at every moment, as plain
// insertion: the records are ranked as ranked_records.hpp describes, appended unsorted
// until the list is full, then kept in a max-heap whose top is the last-ranked record.
// A NaN distance offered while there is room sorts the records and hands the list to
// plain insertion, which is what decides where a NaN goes.
template <class P>
class candidate_list {
public:
    candidate_list(neighbor<P>* records, std::uint64_t capacity, float r2, const P* points,
                   std::uint64_t heap_from = candidate_heap_from) noexcept
        : records_(records), capacity_(capacity), r2_(r2), points_(points), ranked_(capacity >= heap_from) {}

    bool full() const noexcept { return count_ == capacity_; }
    std::uint64_t size() const noexcept { return count_; }
    const neighbor<P>& operator[](std::uint64_t k) const noexcept { return records_[k]; }

    // Only points strictly nearer than this can still be kept.
    static constexpr bool keeps_bound = false;
    float bound() const noexcept { return r2_; }

    // Enters a record behind every record that is not farther; when the list is full
    // the last record falls out and the bound shrinks to the new last one.
    void offer(std::uint64_t i, float s, const P* point) noexcept {
        if (s >= r2_) return;
        if (ranked_) {
            if (s == s) return offer_ranked(i, s);
            if (full()) return;  // plain insertion would not keep it either
            settle();
        }
        const neighbor<P> record{i, s, point};
        if (count_ < capacity_) {
            insert_sorted(records_, records_ + count_, record);
            ++count_;
        } else if (count_ > 0 && records_[count_ - 1].squared_distance > s) {
            insert_sorted(records_, records_ + count_ - 1, record);
        }
        if (full() && count_ > 0) r2_ = records_[count_ - 1].squared_distance;
    }

    // Sorts a ranked list and gives its records back their point addresses; from then
    // on it is a plain sorted list.
    void settle() noexcept {
        if (!ranked_) return;
        std::sort(records_, records_ + count_, ranks_before());
        restore_points(records_, records_ + count_, points_);
        ranked_ = false;
    }

private:
    void offer_ranked(std::uint64_t i, float s) noexcept {
        if (count_ < capacity_) {
            records_[count_++] = ranked_record<P>(i, s, rank_++);
            if (!full()) return;
            std::make_heap(records_, records_ + count_, ranks_before());
        } else {
            replace_top(records_, static_cast<std::size_t>(count_), ranked_record<P>(i, s, rank_++));
        }
        r2_ = records_[0].squared_distance;
    }

    neighbor<P>* const records_;
    const std::uint64_t capacity_;
    std::uint64_t count_ = 0;
    std::uint64_t rank_ = 0;
    float r2_;
    const P* const points_;
    bool ranked_;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
