// The compact form of a kd-tree that the batch queries walk (compact_tree.hpp).
//
// Inner nodes lie in one array in depth-first order, first child first; each holds
// the boxes of its two children (the same floats as the tree's nodes, bit for bit),
// its split, and links to its children. A link is an index into the inner nodes, or,
// with its top bit set, into the leaves. Keeping a child's box in its parent lets a
// walk decide on both children of the node it stands on without touching them. A leaf
// is a range of positions; the points are copied in leaf order, position after
// position, each leaf's in the order of the tree's index list, and the coordinates are
// stored by column, so that four or eight points of a leaf load at once:
//
//   2-D and 3-D: one column per coordinate over every position, `stride` floats apart;
//   N-D:         a block per leaf, one column per coordinate, each padded to a multiple
//                of eight floats (a leaf of c points: dimension x round_up(c, 8) floats).
//
// A position maps back to the caller's index of its point (`source`). Index is
// std::uint32_t where every count, position and caller index fits in it, otherwise
// std::uint64_t.
#ifndef QUORIX_DETAIL_COMPACT_LAYOUT_HPP
#define QUORIX_DETAIL_COMPACT_LAYOUT_HPP

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <keelson/aligned_allocator.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/thread_runner.hpp>
#include <quorix/kd_tree.hpp>

namespace Quorix {
namespace detail {

// The coordinates a point type keeps in the node boxes of the compact form: 2 or 3,
// or 0 for the N-D vector, whose boxes lie apart (dimension known at run time).
template <class P>
struct compact_dimension;
template <std::size_t N>
struct compact_dimension<vector4f<N>> {
    static constexpr std::size_t value = N;
};
template <>
struct compact_dimension<vectorNf> {
    static constexpr std::size_t value = 0;
};

// Bit 31 of an inner node's `split` word: its first child holds the lower side of the
// split (see compact_form::lower_first_flag).
constexpr std::uint32_t lower_first_flag = std::uint32_t{1} << 31;

template <std::size_t D, class Index>
struct compact_inner {
    float box[2][2 * D];  // child c's box: lower[0 .. D), then upper[0 .. D)
    float split_value;
    std::uint32_t split;  // the split coordinate, and lower_first_flag
    Index child[2];
};

// N-D: the children's boxes are in compact_form::boxes.
template <class Index>
struct compact_inner<0, Index> {
    float split_value;
    std::uint32_t split;
    Index child[2];
};

// The leaves of a subtree: [first, end) in leaf order.
template <class Index>
struct leaf_range {
    Index first;
    Index second;
};

template <class Index>
struct compact_leaf {
    Index first;  // its positions: [first, first + count)
    Index count;
    Index block;  // N-D: where its block starts, in floats
};

// The storage of a compact form's own arrays: aligned to a cache line, so that a lane
// load from a point column, whose offset is a multiple of its width, never spans two
// lines (with the C library's 16-byte alignment, every other 32-byte load did).
template <class T>
using form_vector = std::vector<T, Keelson::aligned_allocator<T, 64>>;

// One array of a compact form: in a vector the form owns, or in memory it borrows (a
// mapped index file, which its owner keeps alive). Reads are the same either way.
template <class T>
class form_array {
public:
    form_array() = default;
    explicit form_array(form_vector<T>&& owned) noexcept
        : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}
    form_array(const T* borrowed, std::size_t size) noexcept : data_(borrowed), size_(size) {}

    form_array(const form_array& other)
        : owned_(other.owned_), data_(other.borrows() ? other.data_ : owned_.data()), size_(other.size_) {}
    form_array(form_array&& other) noexcept : size_(other.size_) {
        const bool borrowed = other.borrows();
        owned_ = std::move(other.owned_);
        data_ = borrowed ? other.data_ : owned_.data();
        other.data_ = nullptr;
        other.size_ = 0;
    }
    form_array& operator=(form_array other) noexcept {
        const bool borrowed = other.borrows();
        owned_.swap(other.owned_);
        data_ = borrowed ? other.data_ : owned_.data();
        size_ = other.size_;
        return *this;
    }

    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    // Bytes held in memory of its own (none when borrowed).
    std::size_t owned_bytes() const noexcept { return owned_.capacity() * sizeof(T); }

private:
    bool borrows() const noexcept { return data_ != nullptr && data_ != owned_.data(); }

    form_vector<T> owned_;
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <class P, class Index>
struct compact_form {
    using point_type = P;
    using index_type = Index;
    static constexpr std::size_t fixed_dimension = compact_dimension<P>::value;
    using inner_node = compact_inner<fixed_dimension, Index>;
    using leaf_node = compact_leaf<Index>;

    // Links: an inner node's index, or a leaf's with this bit set.
    static constexpr Index leaf_bit = Index{1} << (std::numeric_limits<Index>::digits - 1);
    static bool is_leaf(Index link) noexcept { return (link & leaf_bit) != 0; }
    static Index index_of(Index link) noexcept { return link & ~leaf_bit; }

    std::size_t dimension = 0;
    std::size_t point_count = 0;  // positions
    std::size_t tree_points = 0;  // the tree's point array: the index that fills empty result slots
    Index root = leaf_bit;        // the root's link
    // The root's box, lower then upper; empty when the root is a leaf without points
    // (a tree built from no N-D points cannot know their dimension).
    form_array<float> root_box;
    form_array<inner_node> inner;
    form_array<leaf_node> leaves;
    // Per inner node, its leaves: [first, end) in leaf order.
    form_array<leaf_range<Index>> subtree_leaves;
    // N-D only: child c of inner node i has its box at boxes[(2 i + c) * 2 dimension]:
    // lower then upper.
    form_array<float> boxes;
    form_array<float> coordinates;
    std::size_t stride = 0;    // 2-D and 3-D: floats from one column to the next
    form_array<Index> source;  // position -> the caller's index
    // The most inner nodes on a path from the root: what a walk's stack holds at most,
    // with one entry to spare.
    std::size_t depth = 0;
    // Every box float and point coordinate is finite, and every box has lower <= upper
    // in each coordinate. Only then may a walk judge a box by one term of its distance
    // (a NaN in another term would make the whole sum NaN, which is never beyond a
    // bound), and clamp into it with min and max.
    bool tidy = true;

    const float* child_box(std::size_t node, int c) const noexcept {
        if constexpr (fixed_dimension != 0)
            return inner[node].box[c];
        else
            return boxes.data() + (2 * node + static_cast<std::size_t>(c)) * 2 * dimension;
    }

    // The column of coordinate k, starting at a leaf's first point.
    const float* column(const leaf_node& leaf, std::size_t k) const noexcept {
        if constexpr (fixed_dimension != 0)
            return coordinates.data() + k * stride + leaf.first;
        else
            return coordinates.data() + leaf.block + k * padded_count(leaf.count);
    }

    static std::size_t padded_count(std::size_t count) noexcept { return (count + 7) / 8 * 8; }

    std::size_t memory_bytes() const noexcept {
        return root_box.owned_bytes() + inner.owned_bytes() + leaves.owned_bytes() + subtree_leaves.owned_bytes() +
               boxes.owned_bytes() + coordinates.owned_bytes() + source.owned_bytes();
    }
};

// What the tree under `root` holds: how many inner nodes and leaf entries, the largest
// caller index, and whether it fits the narrow form.
struct compact_census {
    std::size_t inner = 0;
    std::size_t leaves = 0;
    std::size_t positions = 0;
    std::size_t padded_positions = 0;  // N-D: positions with each leaf padded to eight
    std::uint64_t largest_source = 0;
    std::size_t dimension = 0;
    std::size_t largest_split = 0;

    bool fits_narrow() const noexcept {
        constexpr std::uint64_t links = std::uint64_t{1} << 31;
        constexpr std::uint64_t values = std::uint64_t{1} << 32;
        return inner < links && leaves < links && positions < values && largest_source < values &&
               padded_positions * std::max<std::size_t>(dimension, 1) < values;
    }
};

// What a compact form keeps of the tree's point array: how many points it holds (the
// index that fills empty result slots), and their dimension count where it holds any.
struct cloud_extent {
    std::size_t points = 0;
    std::size_t dimension = 0;
};

template <class P>
cloud_extent extent_of(const std::vector<P>& points) {
    return cloud_extent{points.size(), points.empty() ? 0 : point_traits<P>::dimension(points.front())};
}

// What make_compact_form needs to know before it allocates, the leaves' point counts
// and caller's indices read through `read` (leaf_points_by_index or
// leaf_points_from_records, below).
template <class P, class LeafPoints>
compact_census take_census(const KdTreeNode<P>* root, const cloud_extent& cloud, const LeafPoints& read) {
    compact_census census;
    std::vector<const KdTreeNode<P>*> walk{root};
    while (!walk.empty()) {
        const KdTreeNode<P>* node = walk.back();
        walk.pop_back();
        if (node->first_child) {
            ++census.inner;
            census.largest_split = std::max<std::size_t>(census.largest_split, node->split_dimension);
            walk.push_back(node->second_child);
            walk.push_back(node->first_child);
            continue;
        }
        ++census.leaves;
        const std::size_t count = read.count(*node);
        census.positions += count;
        census.padded_positions += (count + 7) / 8 * 8;
        if (count != 0) census.largest_source = std::max(census.largest_source, read.largest_source(*node));
    }
    if (cloud.points != 0)
        census.dimension = cloud.dimension;
    else
        census.dimension = point_traits<P>::dimension(root->box.lower);
    return census;
}

// Whether the first child of an inner node holds the points at or below its split
// value (lower), at or above it (upper), or both sides lie on the split (unknown),
// read from the children's boxes.
enum class first_child_side { lower, upper, unknown };

template <class P>
first_child_side side_of_first_child(const KdTreeNode<P>& node) noexcept {
    using traits = point_traits<P>;
    const std::size_t d = static_cast<std::size_t>(node.split_dimension);
    const float v = node.split_value;
    const float first_lower = traits::coordinates(node.first_child->box.lower)[d];
    const float first_upper = traits::coordinates(node.first_child->box.upper)[d];
    const float second_lower = traits::coordinates(node.second_child->box.lower)[d];
    const float second_upper = traits::coordinates(node.second_child->box.upper)[d];
    const bool lower = first_upper <= v && second_lower >= v;
    const bool upper = first_lower >= v && second_upper <= v;
    if (lower == upper) return first_child_side::unknown;
    return lower ? first_child_side::lower : first_child_side::upper;
}

// Leaves a thread copies at least, when the form is made on several: fewer are done
// before another thread would have started.
constexpr std::size_t compact_parallel_min_leaves = 256;

// Where make_compact_form reads a leaf's points: through the leaf's index list, from
// the tree's points, each mapped to the caller's index by `index_map` (empty: the
// identity). `position` is the form's position of the leaf's first point.
template <class P>
struct leaf_points_by_index {
    const std::vector<P>& points;
    const std::vector<std::uint64_t>& index_map;

    std::size_t count(const KdTreeNode<P>& leaf) const noexcept { return leaf.indices.size(); }
    // The largest caller's index of a leaf with points.
    std::uint64_t largest_source(const KdTreeNode<P>& leaf) const noexcept {
        std::uint64_t largest = 0;
        for (const std::uint64_t i : leaf.indices)
            largest = std::max(largest, index_map.empty() ? i : index_map[static_cast<std::size_t>(i)]);
        return largest;
    }

    const float* coordinates(const KdTreeNode<P>& leaf, std::size_t, std::size_t j) const noexcept {
        return point_traits<P>::coordinates(points[static_cast<std::size_t>(leaf.indices[j])]);
    }
    std::uint64_t source(const KdTreeNode<P>& leaf, std::size_t, std::size_t j) const noexcept {
        const std::uint64_t index = leaf.indices[j];
        return index_map.empty() ? index : index_map[static_cast<std::size_t>(index)];
    }
};

// The same from the build records of the block just built (build_items.hpp), which
// hold each leaf's points in one range, in the order of its index list, with their
// coordinates (four-float points only): read in one pass instead of gathered from all
// over the cloud. The ranges follow the leaves' depth-first order, ascending in a
// lower-first tree and descending in an upper-first one. The block's leaves hold only
// their counts (leaf_contents::counts_only); the records' indices are the caller's.
template <class Records>
struct leaf_points_from_records {
    const Records& records;
    bool lower_first;

    template <class Node>
    std::size_t count(const Node& leaf) const noexcept {
        return static_cast<std::size_t>(leaf.split_dimension);
    }
    // Every point lies in one leaf: the records' largest index is the cloud's last.
    template <class Node>
    std::uint64_t largest_source(const Node&) const noexcept {
        return records.size() - 1;
    }
    template <class Node>
    std::size_t at(const Node& leaf, std::size_t position, std::size_t j) const noexcept {
        return lower_first ? position + j : records.size() - position - count(leaf) + j;
    }
    template <class Node>
    const float* coordinates(const Node& leaf, std::size_t position, std::size_t j) const noexcept {
        return records.coordinates_at(at(leaf, position, j));
    }
    template <class Node>
    std::uint64_t source(const Node& leaf, std::size_t position, std::size_t j) const noexcept {
        return records.index_at(at(leaf, position, j));
    }
};

// The compact form of the tree under `root`, over a point array of extent `cloud`, its
// leaves' points and their caller's indices read through `read` (leaf_points_by_index or
// leaf_points_from_records). Requires the census's choice of Index to fit
// (fits_narrow for std::uint32_t). The points are copied on up to `threads` threads.
template <class P, class Index, class LeafPoints>
compact_form<P, Index> make_compact_form(const KdTreeNode<P>* root, const cloud_extent& cloud,
                                         const compact_census& census, std::size_t threads, const LeafPoints& read) {
    using Form = compact_form<P, Index>;
    using traits = point_traits<P>;
    constexpr std::size_t D = Form::fixed_dimension;
    Form form;
    const std::size_t dimension = census.dimension;
    form.dimension = dimension;
    form.point_count = census.positions;
    form.tree_points = cloud.points;
    if (census.largest_split >= std::size_t{1} << 31)
        throw std::invalid_argument("compact tree: a split coordinate beyond 2^31");
    // Built in vectors of its own, handed to the form at the end.
    form_vector<float> root_box;
    form_vector<typename Form::inner_node> inner;
    form_vector<typename Form::leaf_node> leaves;
    form_vector<leaf_range<Index>> subtree_leaves;
    form_vector<float> boxes;
    form_vector<float> coordinates;
    form_vector<Index> source;
    std::vector<const KdTreeNode<P>*> leaf_nodes;  // each leaf's node, its points copied last
    inner.reserve(census.inner);
    leaves.reserve(census.leaves);
    leaf_nodes.reserve(census.leaves);
    subtree_leaves.reserve(census.inner);
    if constexpr (D != 0) {
        // Columns aligned to 64 bytes, with room for 32 floats past the last position: a
        // scan may read that far past a leaf.
        form.stride = (census.positions + 32 + 15) / 16 * 16;
        coordinates.assign(D * form.stride, 0.0f);
    } else {
        boxes.reserve(census.inner * 4 * dimension);
        coordinates.assign(census.padded_positions * dimension, 0.0f);
    }

    auto finite_floats = [&form](const float* f, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) form.tidy = form.tidy && std::isfinite(f[k]);
    };
    auto copy_box = [&](const BoundingBox<P>& box, float* into) {
        const float* lower = traits::coordinates(box.lower);
        const float* upper = traits::coordinates(box.upper);
        std::copy(lower, lower + dimension, into);
        std::copy(upper, upper + dimension, into + dimension);
        finite_floats(into, 2 * dimension);
        for (std::size_t k = 0; k < dimension; ++k) form.tidy = form.tidy && lower[k] <= upper[k];
    };

    // The root's box, unless it is a leaf without points.
    if (root->first_child || read.count(*root) != 0) {
        root_box.resize(2 * dimension);
        copy_box(root->box, root_box.data());
    }

    // The sides of the inner nodes, for the approximate search's descent: it enters
    // the first child when the query lies above the split, which in a tree whose first
    // children hold the lower side is the far side. Such nodes get lower_first_flag,
    // and the walk swaps their children; nodes of unknown side follow the majority.
    std::size_t lower_nodes = 0, upper_nodes = 0;

    struct pending {
        const KdTreeNode<P>* node;
        std::size_t parent;  // the inner node this one is a child of (none for the root)
        int slot;            // which child of it
        std::size_t depth;   // inner nodes above it
    };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<pending> stack{{root, none, 0, 0}};
    std::vector<std::size_t> open;  // inner nodes whose subtree is being walked
    std::vector<first_child_side> sides;
    sides.reserve(census.inner);
    std::size_t position = 0, block = 0;
    while (!stack.empty()) {
        const pending top = stack.back();
        stack.pop_back();
        const KdTreeNode<P>& node = *top.node;
        Index link;
        if (node.first_child) {
            const std::size_t i = inner.size();
            link = static_cast<Index>(i);
            typename Form::inner_node made{};
            made.split_value = node.split_value;
            made.split = static_cast<std::uint32_t>(node.split_dimension);
            inner.push_back(made);
            subtree_leaves.push_back({static_cast<Index>(leaves.size()), 0});
            const first_child_side side = side_of_first_child(node);
            sides.push_back(side);
            lower_nodes += side == first_child_side::lower;
            upper_nodes += side == first_child_side::upper;
            if constexpr (D != 0) {
                copy_box(node.first_child->box, inner[i].box[0]);
                copy_box(node.second_child->box, inner[i].box[1]);
            } else {
                boxes.resize(boxes.size() + 4 * dimension);
                float* const pair = boxes.data() + boxes.size() - 4 * dimension;
                copy_box(node.first_child->box, pair);
                copy_box(node.second_child->box, pair + 2 * dimension);
            }
            form.depth = std::max(form.depth, top.depth + 1);
            stack.push_back({node.second_child, i, 1, top.depth + 1});
            stack.push_back({node.first_child, i, 0, top.depth + 1});
        } else {
            const std::size_t l = leaves.size();
            link = static_cast<Index>(l) | Form::leaf_bit;
            const std::size_t count = read.count(node);
            leaves.push_back({static_cast<Index>(position), static_cast<Index>(count), static_cast<Index>(block)});
            leaf_nodes.push_back(&node);
            position += count;
            block += Form::padded_count(count) * dimension;
        }
        if (top.parent == none)
            form.root = link;
        else
            inner[top.parent].child[top.slot] = link;
    }
    // The leaves' points and their caller's indices, on up to `threads` threads for
    // large trees: each leaf writes its own positions and coordinate block.
    source.resize(census.positions);
    std::atomic<bool> all_finite{true};
    run_parallel_ranges(leaves.size(), threads, compact_parallel_min_leaves, [&](std::size_t begin, std::size_t end) {
        std::uint32_t exponents = 0;
        for (std::size_t l = begin; l < end; ++l) {
            const auto& leaf = leaves[l];
            const KdTreeNode<P>& node = *leaf_nodes[l];
            const std::size_t first = static_cast<std::size_t>(leaf.first);
            const std::size_t count = static_cast<std::size_t>(leaf.count);
            float* const into = coordinates.data() + static_cast<std::size_t>(D != 0 ? leaf.first : leaf.block);
            const std::size_t step = D != 0 ? form.stride : Form::padded_count(count);
            for (std::size_t j = 0; j < count; ++j) {
                const float* c = read.coordinates(node, first, j);
                for (std::size_t k = 0; k < dimension; ++k) {
                    into[k * step + j] = c[k];
                    exponents |= not_finite_bit(c[k]);
                }
            }
            Index* const sources = source.data() + first;
            for (std::size_t j = 0; j < count; ++j) sources[j] = static_cast<Index>(read.source(node, first, j));
        }
        if (exponents != 0) all_finite.store(false, std::memory_order_relaxed);
    });
    form.tidy = form.tidy && all_finite.load(std::memory_order_relaxed);

    // A subtree's leaves end where the next leaf after it would start: walk the inner
    // nodes backwards, each ending where its second child's subtree ends.
    for (std::size_t i = inner.size(); i-- > 0;) {
        const Index second = inner[i].child[1];
        subtree_leaves[i].second =
            Form::is_leaf(second) ? Form::index_of(second) + 1 : subtree_leaves[Form::index_of(second)].second;
    }
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const bool swap =
            sides[i] == first_child_side::lower || (sides[i] == first_child_side::unknown && lower_nodes > upper_nodes);
        if (swap) inner[i].split |= lower_first_flag;
    }
    form.root_box = form_array<float>(std::move(root_box));
    form.inner = form_array<typename Form::inner_node>(std::move(inner));
    form.leaves = form_array<typename Form::leaf_node>(std::move(leaves));
    form.subtree_leaves = form_array<leaf_range<Index>>(std::move(subtree_leaves));
    form.boxes = form_array<float>(std::move(boxes));
    form.coordinates = form_array<float>(std::move(coordinates));
    form.source = form_array<Index>(std::move(source));
    return form;
}

}  // namespace detail
}  // namespace Quorix

#endif
