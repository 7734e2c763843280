// A kd-tree in the compact form the batch queries walk: the nodes in depth-first order
// in one array, each holding its children's boxes (the tree's own floats), its split
// and 32-bit links (64-bit where a tree needs them); the points copied in leaf order,
// stored by column, with the map back to the caller's indices.
//
//     auto ordered = Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(std::move(points));
//     auto compact = std::make_shared<const Quorix::CompactTree<Quorix::vector3f>>(ordered);
//     ordered = {};  // the batches need only the compact tree from here on
//     Quorix::Queries::batch_nclosest<Quorix::KdTree<Quorix::vector3f, Quorix::BalancedSplitPolicy>> batch(compact);
//
// A batch object made from a tree makes one itself; a caller that runs only batches
// can make it once, let the tree go, and hand it to any number of batch objects. The
// walks over it make the same decisions in the same order as the tree's own searches,
// so every row is the one the tree's searches give, record for record.
//
// Memory for 3-D points, leaf size 32: about 19 bytes a point (12 for the coordinates,
// 4 for the map, the rest for the nodes), against 16 + 8 for the points and the map of
// a leaf-ordered tree, plus its nodes and index lists.
#ifndef QUORIX_COMPACT_TREE_HPP
#define QUORIX_COMPACT_TREE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quorix/detail/compact_layout.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/tree_types.hpp>

namespace Quorix {

namespace detail {
// How wide the compact form's links and positions are: the narrowest that fits, or
// 64-bit whatever the tree (for tests of the wide form on small trees).
enum class compact_width { narrowest, wide };

// For the index-file reader (index_file.hpp): a compact tree over memory it borrows.
struct borrowed_form_tag {};

// For build_compact_tree (build_compact_tree.hpp): a compact tree made from a node
// block built with Policy, before any tree owns it.
template <class Policy>
struct built_block_tag {};

// The child order of a compact form, read from its nodes' sides: "lower_first" when
// every inner node's first child holds the lower side (or there is no inner node),
// "upper_first" when none does, "mixed" otherwise.
template <class Form>
std::string child_order_of(const Form& form) {
    std::size_t lower = 0;
    for (const auto& node : form.inner) lower += (node.split & lower_first_flag) != 0 ? 1 : 0;
    if (lower == form.inner.size()) return "lower_first";
    return lower == 0 ? "upper_first" : "mixed";
}
}  // namespace detail

template <class P>
class CompactTree {
public:
    using point_type = P;

    // The compact form of `tree`; `index_map` maps a tree index to the caller's (empty:
    // the identity; else one entry per point). The points of large trees are copied on
    // up to `threads` threads. Throws std::invalid_argument for a tree without a header
    // node or a map of the wrong size, and std::bad_alloc.
    template <class Policy>
    explicit CompactTree(const KdTree<P, Policy>& tree, const std::vector<std::uint64_t>& index_map = {},
                         detail::compact_width width = detail::compact_width::narrowest, std::size_t threads = 1)
        : CompactTree(detail::built_block_tag<Policy>{}, checked_root(tree, index_map), detail::extent_of(tree.points),
                      detail::leaf_points_by_index<P>{tree.points, index_map}, width, threads) {}
    // A leaf-ordered tree, with its map to the caller's indices.
    template <class Policy>
    explicit CompactTree(const LeafOrderedTree<P, Policy>& ordered,
                         detail::compact_width width = detail::compact_width::narrowest, std::size_t threads = 1)
        : CompactTree(ordered.tree, ordered.source_index, width, threads) {}
    // The same, its points copied on up to `threads` threads.
    template <class Policy>
    CompactTree(const LeafOrderedTree<P, Policy>& ordered, std::size_t threads)
        : CompactTree(ordered.tree, ordered.source_index, detail::compact_width::narrowest, threads) {}

    // The compact form of the tree under `root`, a node of a linked block built with
    // Policy over a point array of extent `cloud`, the leaves' points and their caller's
    // indices read through `leaf_points` (compact_layout.hpp).
    template <class Policy, class LeafPoints>
    CompactTree(detail::built_block_tag<Policy>, const KdTreeNode<P>* root, const detail::cloud_extent& cloud,
                const LeafPoints& leaf_points, detail::compact_width width = detail::compact_width::narrowest,
                std::size_t threads = 1)
        : form_(make(root, cloud, leaf_points, width, threads)),
          policy_(split_policy_name<Policy>),
          child_order_(std::visit([](const auto& form) { return detail::child_order_of(form); }, form_)) {}

    // A compact tree over memory it does not own (a mapped index file), kept alive by
    // `storage`; index_file.hpp makes these after checking the form.
    template <class Form>
    CompactTree(detail::borrowed_form_tag, Form&& form, std::shared_ptr<const void> storage, std::string policy,
                std::string child_order)
        : form_(std::forward<Form>(form)),
          storage_(std::move(storage)),
          policy_(std::move(policy)),
          child_order_(std::move(child_order)) {}

    // The name of the split policy the tree was built with (split_policies.hpp), and its
    // child order: "lower_first", "upper_first" or "mixed".
    const std::string& policy() const noexcept { return policy_; }
    const std::string& child_order() const noexcept { return child_order_; }

    // The points the leaves hold (a point named by several leaves counts each time).
    std::size_t size() const noexcept {
        return std::visit([](const auto& form) { return form.point_count; }, form_);
    }
    // The points of the tree it was made from: the index that fills the empty slots of a
    // batch's rows.
    std::size_t tree_point_count() const noexcept {
        return std::visit([](const auto& form) { return form.tree_points; }, form_);
    }
    std::size_t dimension() const noexcept {
        return std::visit([](const auto& form) { return form.dimension; }, form_);
    }
    std::size_t memory_bytes() const noexcept {
        return std::visit([](const auto& form) { return form.memory_bytes(); }, form_);
    }
    bool wide() const noexcept { return form_.index() == 1; }

    // Writes the first `columns` coordinates of each point to row `source` of `out`, a
    // row-major array of `columns` floats a row, where `source` is the point's caller
    // index (which must name a row of `out`): the cloud as the caller gave it, as far
    // as the tree holds it.
    void copy_coordinates(float* out, std::size_t columns) const {
        std::visit(
            [&](const auto& form) {
                for (const auto& leaf : form.leaves)
                    for (std::size_t k = 0; k < columns; ++k) {
                        const float* column = form.column(leaf, k);
                        for (std::size_t j = 0; j < leaf.count; ++j)
                            out[static_cast<std::size_t>(form.source[leaf.first + j]) * columns + k] = column[j];
                    }
            },
            form_);
    }

    // Calls fn(form) with the form (detail::compact_form<P, Index>) and returns what it
    // returns: the walks are compiled for each width.
    template <class Fn>
    decltype(auto) visit(Fn&& fn) const {
        return std::visit(std::forward<Fn>(fn), form_);
    }

private:
    using narrow_form = detail::compact_form<P, std::uint32_t>;
    using wide_form = detail::compact_form<P, std::uint64_t>;

    template <class Policy>
    static const KdTreeNode<P>* checked_root(const KdTree<P, Policy>& tree,
                                             const std::vector<std::uint64_t>& index_map) {
        if (tree.header == nullptr) throw std::invalid_argument("compact tree: the tree has no header node");
        if (!index_map.empty() && index_map.size() != tree.points.size())
            throw std::invalid_argument("index map has " + std::to_string(index_map.size()) +
                                        " entries for a tree of " + std::to_string(tree.points.size()) + " points");
        return tree.root().position;
    }

    template <class LeafPoints>
    static std::variant<narrow_form, wide_form> make(const KdTreeNode<P>* root, const detail::cloud_extent& cloud,
                                                     const LeafPoints& leaf_points, detail::compact_width width,
                                                     std::size_t threads) {
        const detail::compact_census census = detail::take_census(root, cloud, leaf_points);
        if (width == detail::compact_width::narrowest && census.fits_narrow())
            return detail::make_compact_form<P, std::uint32_t>(root, cloud, census, threads, leaf_points);
        return detail::make_compact_form<P, std::uint64_t>(root, cloud, census, threads, leaf_points);
    }

    std::variant<narrow_form, wide_form> form_;
    std::shared_ptr<const void> storage_;  // what borrowed arrays point into, if any
    std::string policy_;
    std::string child_order_;
};

}  // namespace Quorix

#endif
