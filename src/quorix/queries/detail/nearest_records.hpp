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
        if (count_ < n_) {
            append_record(result_, record);
            ++count_;
            insert_sorted(result_.data() + first_, result_.data() + result_.size() - 1, record);
        } else {
            // The same as appending and dropping the (n+1)-th, without the growth.
            neighbor<P>* const last = result_.data() + result_.size() - 1;
            if (last->squared_distance > s) insert_sorted(result_.data() + first_, last, record);
            r2_ = result_.back().squared_distance;
        }
    }

private:
    neighborhood<P>& result_;
    const std::size_t first_;
    const std::uint64_t n_;
    std::uint64_t count_ = 0;
    float r2_;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
