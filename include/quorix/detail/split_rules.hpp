// What each split policy does at an inner node: `split_rule<Policy>::split` picks the
// coordinate and reorders the node's records around the split position. A new policy
// is one more specialisation here.
#ifndef QUORIX_DETAIL_SPLIT_RULES_HPP
#define QUORIX_DETAIL_SPLIT_RULES_HPP

#include <cstddef>

#include <quorix/bounding_box.hpp>
#include <quorix/detail/build_items.hpp>
#include <quorix/detail/median_selection.hpp>
#include <quorix/detail/split_dimensions.hpp>
#include <quorix/split_policies.hpp>

namespace Quorix {
namespace detail {

// An inner node's split: on coordinate `dimension`, at `position`.
struct split_choice {
    std::size_t dimension;
    split_position position;
};

template <class Policy>
struct split_rule {
    static_assert(sizeof(Policy) == 0, "unknown split policy");
};

// Each rule splits the records [lo, hi), which `box` encloses tightly.

template <>
struct split_rule<BalancedSplitPolicy> {
    template <class Items, class P>
    static split_choice split(Items& items, const BoundingBox<P>& box, std::size_t lo, std::size_t hi) {
        const std::size_t k = widest_dimension(box, items.dimension());
        return {k, split_at_median(items, lo, hi, k)};
    }
};

template <>
struct split_rule<ApproximateBalancedSplitPolicy> {
    template <class Items, class P>
    static split_choice split(Items& items, const BoundingBox<P>& box, std::size_t lo, std::size_t hi) {
        const std::size_t k = widest_dimension(box, items.dimension());
        return {k, split_at_sample_median(items, lo, hi, k)};
    }
};

template <>
struct split_rule<BalancedHighestVarianceSplitPolicy> {
    template <class Items, class P>
    static split_choice split(Items& items, const BoundingBox<P>& box, std::size_t lo, std::size_t hi) {
        const std::size_t k = highest_variance_dimension(items, box, lo, hi);
        return {k, split_at_median(items, lo, hi, k)};
    }
};

}  // namespace detail
}  // namespace Quorix

#endif
