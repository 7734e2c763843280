// What a split policy does at an inner node: `split_rule<Policy>::split` picks the
// coordinate and reorders the node's records around the split position. Each policy
// specialises it in its own file (quorix/split_policies/).
#ifndef QUORIX_DETAIL_SPLIT_RULE_HPP
#define QUORIX_DETAIL_SPLIT_RULE_HPP

#include <cstddef>

#include <quorix/detail/median_selection.hpp>

namespace Quorix {
namespace detail {

// An inner node's split: on coordinate `dimension`, at `position`.
struct split_choice {
    std::size_t dimension;
    split_position position;
};

// Specialisations provide
//     template <class Items, class P>
//     static split_choice split(Items& items, const BoundingBox<P>& box, std::size_t lo, std::size_t hi);
// which splits the records [lo, hi), enclosed tightly by `box`.
template <class Policy>
struct split_rule {
    static_assert(sizeof(Policy) == 0, "unknown split policy: its file specialises split_rule");
};

}  // namespace detail
}  // namespace Quorix

#endif
