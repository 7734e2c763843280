// Building the compact form of a cloud straight away, for callers that run only batch
// queries and keep no tree:
//
//     const auto compact = std::make_shared<const Quorix::CompactTree<Quorix::vector3f>>(
//         Quorix::build_compact_tree<Quorix::BalancedSplitPolicy>(points));
//     Quorix::Queries::batch_nclosest<Quorix::KdTree<Quorix::vector3f, Quorix::BalancedSplitPolicy>> batch(compact);
//
// The form is the one CompactTree makes from build_leaf_ordered_tree(points, options),
// byte for byte, but it is made as soon as the nodes are built: four-float points are
// copied from the builder's records, which then hold each leaf's points side by side,
// in one pass instead of gathered from all over the cloud; the points are never put
// in leaf order, no map back to the caller's indices is made, the leaves get no index
// lists (only their counts) and no tree is kept.
#ifndef QUORIX_BUILD_COMPACT_TREE_HPP
#define QUORIX_BUILD_COMPACT_TREE_HPP

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <quorix/build_options.hpp>
#include <quorix/compact_tree.hpp>
#include <quorix/detail/build_input.hpp>
#include <quorix/detail/compact_layout.hpp>
#include <quorix/detail/parallel_tree_builder.hpp>
#include <quorix/detail/point_traits.hpp>

namespace Quorix {

// The compact form of the tree `points` makes with `options`, its points copied on up
// to options.threads threads. Throws what build_tree throws, for the same input.
template <class Policy, class P>
CompactTree<P> build_compact_tree(const std::vector<P>& points, const BuildOptions& options = {}) {
    detail::validate_build_input(points, options.max_leaf_size, options.threads);
    const std::vector<std::uint64_t> identity;
    std::optional<CompactTree<P>> compact;
    auto root_of = [](const std::vector<KdTreeNode<P>>& block) {
        const KdTreeNode<P>& header = block.front();
        return header.first_child ? header.first_child : &header;
    };
    const std::vector<KdTreeNode<P>> block = detail::build_node_block<Policy>(
        points, options, detail::parallel_build_min_points,
        [&](const auto& builder, const std::vector<KdTreeNode<P>>& nodes) {
            if constexpr (detail::point_traits<P>::fixed_dimension) {
                using records = std::decay_t<decltype(builder.records())>;
                compact.emplace(detail::built_block_tag<Policy>{}, root_of(nodes), points,
                                detail::leaf_points_from_records<records>{builder.records(), builder.lower_first()},
                                detail::compact_width::narrowest, options.threads);
            }
        },
        detail::point_traits<P>::fixed_dimension ? detail::leaf_contents::counts_only
                                                 : detail::leaf_contents::index_lists);
    // N-D records hold no coordinates: the points are read through the index lists.
    if (!compact)
        compact.emplace(detail::built_block_tag<Policy>{}, root_of(block), points,
                        detail::leaf_points_by_index<P>{points, identity}, detail::compact_width::narrowest,
                        options.threads);
    return std::move(*compact);
}

}  // namespace Quorix

#endif
