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
//
// A caller that holds the cloud in another form (the Python package's arrays) may write
// four-float points' coordinates straight into the builder's records instead, and build
// from those:
//
//     Quorix::detail::prepared_records<Quorix::vector3f> records(count);
//     if (!records.fill(threads, [&](std::size_t i, float* c) { c[0] = ...; c[1] = ...; c[2] = ...; }))
//         ...  // a coordinate is not finite
//     auto compact = Quorix::build_compact_tree<Quorix::BalancedSplitPolicy>(std::move(records), options);
//
// which makes the same form as build_compact_tree(points, options) over those points,
// without the array of points and the records' copy of it.
#ifndef QUORIX_BUILD_COMPACT_TREE_HPP
#define QUORIX_BUILD_COMPACT_TREE_HPP

#include <cstddef>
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

namespace detail {

// The root of a linked block: the header's first child, or the header itself where the
// tree has no points.
template <class P>
const KdTreeNode<P>* root_of_block(const std::vector<KdTreeNode<P>>& block) noexcept {
    const KdTreeNode<P>& header = block.front();
    return header.first_child ? header.first_child : &header;
}

// Makes `compact` the form of four-float points from the settled records of `builder`,
// which built `nodes` over a cloud of extent `cloud`.
template <class Policy, class P>
auto compact_from_records(std::optional<CompactTree<P>>& compact, cloud_extent cloud, const BuildOptions& options) {
    // `compact` and `options` by reference: they name the caller's objects, which
    // outlive the build.
    return [&compact, &options, cloud](const auto& builder, const std::vector<KdTreeNode<P>>& nodes) {
        if constexpr (point_traits<P>::fixed_dimension) {
            using records = std::decay_t<decltype(builder.records())>;
            compact.emplace(built_block_tag<Policy>{}, root_of_block(nodes), cloud,
                            leaf_points_from_records<records>{builder.records(), builder.lower_first()},
                            compact_width::narrowest, options.threads);
        } else {
            // N-D records hold no coordinates: the form is made from the points instead.
            (void)compact, (void)cloud, (void)options, (void)builder, (void)nodes;
        }
    };
}

}  // namespace detail

// The compact form of the tree `points` makes with `options`, its points copied on up
// to options.threads threads. Throws what build_tree throws, for the same input.
template <class Policy, class P>
CompactTree<P> build_compact_tree(const std::vector<P>& points, const BuildOptions& options = {}) {
    detail::validate_build_input(points, options.max_leaf_size, options.threads);
    const std::vector<std::uint64_t> identity;
    std::optional<CompactTree<P>> compact;
    const std::vector<KdTreeNode<P>> block = detail::build_node_block<Policy>(
        points, options, detail::parallel_build_min_points,
        detail::compact_from_records<Policy>(compact, detail::extent_of(points), options),
        detail::point_traits<P>::fixed_dimension ? detail::leaf_contents::counts_only
                                                 : detail::leaf_contents::index_lists);
    // N-D records hold no coordinates: the points are read through the index lists.
    if (!compact)
        compact.emplace(detail::built_block_tag<Policy>{}, detail::root_of_block(block), detail::extent_of(points),
                        detail::leaf_points_by_index<P>{points, identity}, detail::compact_width::narrowest,
                        options.threads);
    return std::move(*compact);
}

// The compact form of the four-float points whose records `records` holds, filled
// (detail::prepared_records::fill), as build_compact_tree(points, options) makes it for
// those points; the records are freed on return. Throws what that throws.
template <class Policy, class P>
CompactTree<P> build_compact_tree(detail::prepared_records<P>&& records, const BuildOptions& options = {}) {
    detail::prepared_records<P> held = std::move(records);
    detail::validate_max_leaf_size(options.max_leaf_size);
    std::optional<CompactTree<P>> compact;
    detail::build_node_block_from<Policy>(
        held, options, detail::parallel_build_min_points,
        detail::compact_from_records<Policy>(compact, detail::cloud_extent{held.size(), P::dimension}, options),
        detail::leaf_contents::counts_only);
    return std::move(*compact);
}

}  // namespace Quorix

#endif
