// The k-best list of the exact search for a large n, kept in the caller's neighborhood
// as a heap, so that each kept point costs O(log n) instead of a shift of the records.
#ifndef QUORIX_SRC_NEAREST_HEAP_HPP
#define QUORIX_SRC_NEAREST_HEAP_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <quorix/queries/neighbor.hpp>

#include "append_record.hpp"
#include "nearest_records.hpp"
#include "ranked_records.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// Keeps exactly the records that nearest_records keeps, in the same order, ties
// included: records are ranked as ranked_records.hpp describes, and the last-ranked
// one is on top of a max-heap until settle() sorts them and writes back their point
// addresses. No other storage is needed, so the search allocates nothing beyond the
// neighborhood's growth.
//
// The ranking is a strict total order only without NaN distances. A NaN can enter
// only while fewer than n records are held (a full list keeps only points nearer than
// its last one); the records are then settled and the plain insertion of
// nearest_records takes over for the rest of the call, reproducing what it makes of
// NaNs.
//
// Until more than n candidates have come the records are appended unsorted, and the
// bound stays at the search radius (a search that keeps every candidate needs nothing
// but the final sort). The (n+1)-th candidate turns them into a heap, and the bound
// becomes the n-th squared distance: a point at that distance or farther, offered
// later, would rank behind all n, so it is not kept.
template <class P>
class nearest_heap {
public:
    nearest_heap(neighborhood<P>& result, std::uint64_t n, float r2, const P* points)
        : result_(result), first_(result.size()), n_(n), r2_(r2), points_(points), plain_(result, n, r2) {}

    static constexpr bool keeps_bound = false;
    float bound() const noexcept { return plain_mode_ ? plain_.bound() : r2_; }

    void offer(std::uint64_t i, float s, const P* point) {
        if (plain_mode_) return plain_.offer(i, s, point);
        if (!(s < r2_)) {
            // Not nearer than the bound: nothing to keep, unless a NaN arrives while
            // there is still room, which plain insertion keeps.
            if (s != s && count_ < n_) {
                settle();
                plain_.adopt(count_, r2_);
                plain_mode_ = true;
                plain_.offer(i, s, point);
            }
            return;
        }
        if (count_ < n_) {
            append_record(result_, ranked_record<P>(i, s, rank_));
            ++rank_;
            ++count_;
            return;
        }
        if (!heap_) {
            // The (n+1)-th candidate: the bound becomes the n-th squared distance.
            std::make_heap(records(), records() + count_, ranks_before());
            heap_ = true;
            r2_ = records()->squared_distance;
            if (!(s < r2_)) return;
        }
        replace_top(records(), static_cast<std::size_t>(count_), ranked_record<P>(i, s, rank_));
        ++rank_;
        r2_ = records()->squared_distance;
    }

    // Sorts this call's records and gives them back their point addresses: the state
    // that plain insertion keeps throughout. Called when the walk ends or is left by
    // an exception; it neither allocates nor throws.
    void settle() noexcept {
        if (plain_mode_ || settled_) return;
        neighbor<P>* const first = records();
        neighbor<P>* const last = first + count_;
        std::sort(first, last, ranks_before());
        restore_points(first, last, points_);
        settled_ = true;
    }

private:
    neighbor<P>* records() noexcept { return result_.data() + first_; }

    neighborhood<P>& result_;
    const std::size_t first_;
    const std::uint64_t n_;
    std::uint64_t count_ = 0;
    std::uint64_t rank_ = 0;
    float r2_;
    const P* const points_;
    bool heap_ = false;
    bool settled_ = false;
    bool plain_mode_ = false;
    nearest_records<P> plain_;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
