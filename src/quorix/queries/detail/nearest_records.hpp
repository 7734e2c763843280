// The k-best list of the exact search, kept in the caller's neighborhood.
#ifndef QUORIX_SRC_NEAREST_RECORDS_HPP
#define QUORIX_SRC_NEAREST_RECORDS_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/queries/neighbor.hpp>

#include "append_record.hpp"
#include "sorted_insertion.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// This call's records, kept sorted behind what the neighborhood held before it. A leaf
// scan offers it points (see leaf_scan.hpp).
template <class P>
class nearest_records {
public:
    nearest_records(neighborhood<P>& result, std::uint64_t n, float r2)
        : result_(result), first_(result.size()), n_(n), r2_(r2) {}

    // Only points strictly nearer than this can still be kept.
    static constexpr bool keeps_bound = false;
    float bound() const noexcept { return r2_; }

    // Offers point i at squared distance s. Ties go behind the records already there,
    // and a full result drops its last record and shrinks the bound to the n-th
    // squared distance.
    void offer(std::uint64_t i, float s, const P* point) {
        if (s >= r2_) return;
        const neighbor<P> record{i, s, point};
        if (count_ < n_) return append(record);
        // The same as appending and dropping the (n+1)-th, without the growth.
        if (last_->squared_distance > s) insert_sorted(first_record_, last_, record);
        r2_ = last_->squared_distance;
    }

    // Takes over `count` records at the first position, already sorted, and the bound
    // that goes with them.
    void adopt(std::uint64_t count, float r2) noexcept {
        count_ = count;
        r2_ = r2;
        if (count_ == n_) hold_full();
    }

    // How many records this call holds, and how many it keeps at most.
    std::uint64_t held() const noexcept { return count_; }
    std::uint64_t capacity() const noexcept { return n_; }

    // For a full list that has been offered more than n candidates, some of them
    // left out beforehand: the bound the (n+1)-th would have set.
    void bound_to_last() noexcept { r2_ = last_->squared_distance; }

    // The records are sorted at every moment: nothing is left to do when the walk ends.
    void settle() noexcept {}

private:
    void append(const neighbor<P>& record) {
        append_record(result_, record);
        ++count_;
        insert_sorted(result_.data() + first_, result_.data() + result_.size() - 1, record);
        if (count_ == n_) hold_full();
    }

    // A full list no longer grows, so its storage stays where it is: its first and
    // last records are found once instead of at every offer.
    void hold_full() noexcept {
        first_record_ = result_.data() + first_;
        last_ = result_.data() + result_.size() - 1;
    }

    neighborhood<P>& result_;
    const std::size_t first_;
    const std::uint64_t n_;
    std::uint64_t count_ = 0;
    float r2_;
    neighbor<P>* first_record_ = nullptr;
    neighbor<P>* last_ = nullptr;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
