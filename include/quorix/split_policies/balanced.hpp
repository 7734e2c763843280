// Balanced splits: the widest dimension of a node's points, at their median.
#ifndef QUORIX_SPLIT_POLICIES_BALANCED_HPP
#define QUORIX_SPLIT_POLICIES_BALANCED_HPP

#include <cstddef>

#include <quorix/bounding_box.hpp>
#include <quorix/detail/median_selection.hpp>
#include <quorix/detail/split_dimensions.hpp>
#include <quorix/detail/split_rule.hpp>

namespace Quorix {

struct BalancedSplitPolicy {};

namespace detail {
template <>
struct split_rule<BalancedSplitPolicy> {
    template <class Items, class P>
    static split_choice split(Items& items, const BoundingBox<P>& box, std::size_t lo, std::size_t hi) {
        const std::size_t k = widest_dimension(box, items.dimension());
        return {k, split_at_median(items, lo, hi, k)};
    }
};
}  // namespace detail

}  // namespace Quorix

#endif
