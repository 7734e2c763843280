// Splits on the dimension of highest variance of a node's points, at their median: the
// better choice above three dimensions, where the widest dimension is often a poor cut.
#ifndef QUORIX_SPLIT_POLICIES_HIGHEST_VARIANCE_HPP
#define QUORIX_SPLIT_POLICIES_HIGHEST_VARIANCE_HPP

#include <cstddef>

#include <quorix/bounding_box.hpp>
#include <quorix/detail/median_selection.hpp>
#include <quorix/detail/split_dimensions.hpp>
#include <quorix/detail/split_rule.hpp>

namespace Quorix {

struct BalancedHighestVarianceSplitPolicy {};

namespace detail {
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
