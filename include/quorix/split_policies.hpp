// Tags naming the rule a tree was built with. They change neither the layout of a
// tree nor what a query does: a query behaves the same for all three. The builder's
// rule for each tag is a split_rule in detail/split_rules.hpp.
#ifndef QUORIX_SPLIT_POLICIES_HPP
#define QUORIX_SPLIT_POLICIES_HPP

namespace Quorix {

// Splits the widest dimension of a node's points at their median.
struct BalancedSplitPolicy {};
// Splits the widest dimension at the median of a fixed-size sample: cheaper on large
// clouds, nearly balanced.
struct ApproximateBalancedSplitPolicy {};
// Splits the dimension of highest variance at the median.
struct BalancedHighestVarianceSplitPolicy {};

}  // namespace Quorix

#endif
