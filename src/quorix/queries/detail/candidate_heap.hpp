// The approximate search's k-best list for a large n, kept as a heap, so that each
// kept point costs O(log n) instead of a shift of the records behind it.
#ifndef QUORIX_SRC_CANDIDATE_HEAP_HPP
#define QUORIX_SRC_CANDIDATE_HEAP_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <quorix/queries/neighbor.hpp>

#include "candidate_list.hpp"
#include "ranked_records.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// From this n on, the approximate search keeps its candidates in a candidate_heap.
constexpr std::uint64_t candidate_heap_from = 64;

// Keeps the same records as candidate_list, with the same bound and the same answer to
// full() after every point (the search reads both): the records are ranked as
// ranked_records.hpp describes, appended unsorted until the list is full, then kept in
// a max-heap whose top is the last-ranked record. settle() sorts them before they are
// read. A NaN distance offered while there is room sorts the records and hands them to
// plain insertion, which is what decides where a NaN goes.
template <class P>
class candidate_heap {
public:
    candidate_heap(neighbor<P>* records, std::uint64_t capacity, float r2, const P* points) noexcept
        : records_(records), capacity_(capacity), r2_(r2), points_(points), plain_(records, capacity, r2) {}

    bool full() const noexcept { return plain_mode_ ? plain_.full() : count_ == capacity_; }
    std::uint64_t size() const noexcept { return plain_mode_ ? plain_.size() : count_; }
    const neighbor<P>& operator[](std::uint64_t k) const noexcept { return records_[k]; }

    static constexpr bool keeps_bound = false;
    float bound() const noexcept { return plain_mode_ ? plain_.bound() : r2_; }

    void offer(std::uint64_t i, float s, const P* point) noexcept {
        if (plain_mode_) return plain_.offer(i, s, point);
        if (!(s < r2_)) {
            // Nothing to keep, unless a NaN comes while there is room.
            if (s != s && count_ < capacity_) {
                settle();
                plain_.offer(i, s, point);
            }
            return;
        }
        if (count_ < capacity_) {
            records_[count_++] = ranked_record<P>(i, s, rank_++);
            if (count_ < capacity_) return;
            std::make_heap(records_, records_ + count_, ranks_before());
        } else {
            replace_top(records_, static_cast<std::size_t>(count_), ranked_record<P>(i, s, rank_++));
        }
        r2_ = records_[0].squared_distance;
    }

    // Sorts the records, gives them back their point addresses and leaves them to
    // plain insertion.
    void settle() noexcept {
        if (plain_mode_) return;
        std::sort(records_, records_ + count_, ranks_before());
        restore_points(records_, records_ + count_, points_);
        plain_.adopt(count_, r2_);
        plain_mode_ = true;
    }

private:
    neighbor<P>* const records_;
    const std::uint64_t capacity_;
    std::uint64_t count_ = 0;
    std::uint64_t rank_ = 0;
    float r2_;
    const P* const points_;
    bool plain_mode_ = false;
    candidate_list<P> plain_;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
