// The k-best list of the approximate search, in storage of fixed size.
#ifndef QUORIX_SRC_CANDIDATE_LIST_HPP
#define QUORIX_SRC_CANDIDATE_LIST_HPP

#include <cstdint>

#include <quorix/queries/neighbor.hpp>

#include "sorted_insertion.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// The best records found so far, nearest first; records of equal squared distance in
// the order their points were offered. `records` has room for `capacity` records and
// never grows, so offering a point cannot fail. A leaf scan offers it points (see
// leaf_scan.hpp).
template <class P>
class candidate_list {
public:
    candidate_list(neighbor<P>* records, std::uint64_t capacity, float r2) noexcept
        : records_(records), capacity_(capacity), r2_(r2) {}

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
        const neighbor<P> record{i, s, point};
        if (count_ < capacity_) {
            insert_sorted(records_, records_ + count_, record);
            ++count_;
        } else if (count_ > 0 && records_[count_ - 1].squared_distance > s) {
            insert_sorted(records_, records_ + count_ - 1, record);
        }
        if (full() && count_ > 0) r2_ = records_[count_ - 1].squared_distance;
    }

private:
    neighbor<P>* const records_;
    const std::uint64_t capacity_;
    std::uint64_t count_ = 0;
    float r2_;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
