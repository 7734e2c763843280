// The insertion step that keeps a list of records in ascending squared distance, shared
// by the k-best lists of the nearest-neighbour searches.
#ifndef QUORIX_QUERIES_DETAIL_SORTED_INSERTION_HPP
#define QUORIX_QUERIES_DETAIL_SORTED_INSERTION_HPP

#include <quorix/queries/detail/k_best.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Puts `record` into [first, slot] behind every record there that is not farther, so
// that records of equal squared distance keep the order they came in. The farther
// records move one place towards `slot`; what `slot` held before is overwritten, so it
// must be a fresh place or the record to drop.
template <class Record>
QUORIX_WALK_INLINE void insert_sorted(Record* first, Record* slot, const Record& record) noexcept {
    while (slot != first && slot[-1].squared_distance > record.squared_distance) {
        *slot = slot[-1];
        --slot;
    }
    *slot = record;
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
