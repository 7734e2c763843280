// The tree types the library is compiled for. Each list calls X(point type, policy).
#ifndef QUORIX_SRC_EXPORT_TREE_TYPES_HPP
#define QUORIX_SRC_EXPORT_TREE_TYPES_HPP

#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>
#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>

// Every (point type, split policy) pair: the k-nearest searches exist for all nine.
#define QUORIX_FOR_EACH_TREE(X)                                      \
    X(::Quorix::vector4f<2>, ::Quorix::BalancedSplitPolicy)          \
    X(::Quorix::vector4f<2>, ::Quorix::ApproximateBalancedSplitPolicy) \
    X(::Quorix::vector4f<2>, ::Quorix::BalancedHighestVarianceSplitPolicy) \
    X(::Quorix::vector4f<3>, ::Quorix::BalancedSplitPolicy)          \
    X(::Quorix::vector4f<3>, ::Quorix::ApproximateBalancedSplitPolicy) \
    X(::Quorix::vector4f<3>, ::Quorix::BalancedHighestVarianceSplitPolicy) \
    X(::Quorix::vectorNf, ::Quorix::BalancedSplitPolicy)             \
    X(::Quorix::vectorNf, ::Quorix::ApproximateBalancedSplitPolicy)  \
    X(::Quorix::vectorNf, ::Quorix::BalancedHighestVarianceSplitPolicy)

// The tree types with a volume query handle: all but 2-D points with the
// highest-variance policy.
#define QUORIX_FOR_EACH_VOLUME_TREE(X)                               \
    X(::Quorix::vector4f<2>, ::Quorix::BalancedSplitPolicy)          \
    X(::Quorix::vector4f<2>, ::Quorix::ApproximateBalancedSplitPolicy) \
    X(::Quorix::vector4f<3>, ::Quorix::BalancedSplitPolicy)          \
    X(::Quorix::vector4f<3>, ::Quorix::ApproximateBalancedSplitPolicy) \
    X(::Quorix::vector4f<3>, ::Quorix::BalancedHighestVarianceSplitPolicy) \
    X(::Quorix::vectorNf, ::Quorix::BalancedSplitPolicy)             \
    X(::Quorix::vectorNf, ::Quorix::ApproximateBalancedSplitPolicy)  \
    X(::Quorix::vectorNf, ::Quorix::BalancedHighestVarianceSplitPolicy)

#endif
