// Builds a kd-tree over a cloud of points.
//
//     auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(std::move(points));
//
// The tree keeps the points in the caller's order, so the index in a query's record is
// the caller's index. Nodes lie in one block in depth-first order (first child first)
// and each box is tight around the points of its subtree. Splitting is by count, so every leaf holds at
// most `max_leaf_size` points and the depth is about log2(n / max_leaf_size), also for
// clouds full of duplicates. (N-D points with no coordinates cannot be split: they
// all go into one leaf.)
#ifndef QUORIX_BUILD_TREE_HPP
#define QUORIX_BUILD_TREE_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QUORIX_BUILD_TREE_SSE 1
#endif

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>

namespace Quorix {

// The leaf size the builder uses unless told otherwise, chosen by benchmark. Median
// splits leave n / 2^depth points per leaf, so 32 gives leaves of 16 to 32 points: on
// 1M 3-D points it beat 12 and 16 at k = 1, 8 and 32 (fewer node visits; the leaf scan
// takes points four at a time) and keeps the index at about 14 bytes per point.
constexpr std::size_t default_max_leaf_size = 32;

// Which side of its split value an inner node's first child holds.
//
// The exact search enters the first child first when the query's coordinate is at or
// below the split value, and the approximate search descends into the first child
// when the coordinate is above it. So with `lower_first` the exact search walks to
// the query's own side first (its fastest order), and with `upper_first` the
// approximate search does (which its leaf budget and epsilon need to give good
// neighbours early). Results are correct either way: the order only decides the work
// done, which of several equally distant points comes first, and what an approximate
// search with a budget or epsilon finds.
enum class ChildOrder {
    lower_first,  // first child: the points at or below the split value
    upper_first,  // first child: the points at or above the split value
};

namespace detail {

// Rejects what no tree can hold, naming the first offending point.
template <class P>
void validate_build_input(const std::vector<P>& points, std::size_t max_leaf_size) {
    using traits = point_traits<P>;
    if (max_leaf_size == 0) throw std::invalid_argument("build_tree: max_leaf_size must be at least 1");
    if (points.empty()) return;
    const std::size_t dimension = traits::dimension(points.front());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (traits::dimension(points[i]) != dimension)
            throw std::invalid_argument("build_tree: point " + std::to_string(i) + " has " +
                                        std::to_string(traits::dimension(points[i])) + " coordinates, point 0 has " +
                                        std::to_string(dimension));
        const float* c = traits::coordinates(points[i]);
        for (std::size_t k = 0; k < dimension; ++k)
            if (!std::isfinite(c[k]))
                throw std::invalid_argument("build_tree: point " + std::to_string(i) + " has a non-finite coordinate " +
                                            std::to_string(k) + " (" + std::to_string(c[k]) + ")");
    }
}

// The builder works on a contiguous copy of the coordinates in a private order, so
// that partitioning moves small records instead of chasing indices into the cloud.
template <class P>
class tree_builder {
    using traits = point_traits<P>;
    using node_type = KdTreeNode<P>;

    // A working record: for fixed-dimension points the coordinates themselves, for
    // N-D points only the index.
    struct fixed_item {
        float c[4];
        std::uint64_t index;
    };
    using item = typename std::conditional<traits::fixed_dimension, fixed_item, std::uint64_t>::type;

public:
    tree_builder(const std::vector<P>& points, std::size_t max_leaf_size, ChildOrder order)
        : points_(points), leaf_size_(max_leaf_size), order_(order), dimension_(points.empty() ? 0 : traits::dimension(points[0])) {
        items_.reserve(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) items_.push_back(make_item(i));
    }

    template <class Policy>
    std::vector<node_type> build() {
        std::vector<node_type> nodes;
        // Exact for the balanced policies, a close estimate for the sampled one; the
        // block then never moves while it is filled.
        const std::size_t expected = 1 + (points_.empty() ? 0 : balanced_node_count(points_.size()));
        nodes.reserve(expected);
        links_.reserve(expected);
        nodes.emplace_back();  // the header
        links_.push_back({0, 0});
        nodes.front().box = empty_box();
        if (!points_.empty()) {
            const std::size_t root = build_node<Policy>(nodes, 0, items_.size());
            links_[0].first = root;
            nodes.front().box = nodes[root].box;
        }
        if (nodes.size() != nodes.capacity()) nodes.shrink_to_fit();  // the last move: links are fixed after it
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (links_[i].first == 0) continue;
            nodes[i].first_child = &nodes[links_[i].first];
            nodes[i].second_child = i == 0 ? nullptr : &nodes[links_[i].second];
        }
        return nodes;
    }

private:
    item make_item(std::size_t i) const {
        if constexpr (traits::fixed_dimension) {
            fixed_item it{};
            const float* c = traits::coordinates(points_[i]);
            for (std::size_t k = 0; k < dimension_; ++k) it.c[k] = c[k];
            it.index = i;
            return it;
        } else {
            return static_cast<std::uint64_t>(i);
        }
    }

    float key(const item& it, std::size_t k) const noexcept {
        if constexpr (traits::fixed_dimension)
            return it.c[k];
        else
            return traits::coordinates(points_[static_cast<std::size_t>(it)])[k];
    }

    static std::uint64_t index_of(const item& it) noexcept {
        if constexpr (traits::fixed_dimension)
            return it.index;
        else
            return it;
    }

    BoundingBox<P> empty_box() const {
        BoundingBox<P> box;
        box.lower = traits::make(dimension_);
        box.upper = traits::make(dimension_);
        return box;
    }

    // Nodes of a tree over `count` points split at the middle position.
    std::size_t balanced_node_count(std::size_t count) const noexcept {
        if (count <= leaf_size_ || dimension_ == 0) return 1;
        return 1 + balanced_node_count(count / 2) + balanced_node_count(count - count / 2);
    }

    // The tight box of items [lo, hi).
    BoundingBox<P> box_of(std::size_t lo, std::size_t hi) const {
        BoundingBox<P> box = empty_box();
        float* lower = traits::coordinates(box.lower);
        float* upper = traits::coordinates(box.upper);
#ifdef QUORIX_BUILD_TREE_SSE
        if constexpr (traits::fixed_dimension) {
            // All four floats of each record at once; min(v, lower) and max(v, upper)
            // keep the earlier of two equal values, as the scalar loop does.
            __m128 low = _mm_loadu_ps(items_[lo].c);
            __m128 high = low;
            for (std::size_t i = lo + 1; i < hi; ++i) {
                const __m128 v = _mm_loadu_ps(items_[i].c);
                low = _mm_min_ps(v, low);
                high = _mm_max_ps(v, high);
            }
            alignas(16) float l[4], u[4];
            _mm_store_ps(l, low);
            _mm_store_ps(u, high);
            for (std::size_t k = 0; k < dimension_; ++k) {
                lower[k] = l[k];
                upper[k] = u[k];
            }
            return box;
        }
#endif
        for (std::size_t k = 0; k < dimension_; ++k) lower[k] = upper[k] = key(items_[lo], k);
        for (std::size_t i = lo + 1; i < hi; ++i)
            for (std::size_t k = 0; k < dimension_; ++k) {
                const float v = key(items_[i], k);
                lower[k] = std::min(lower[k], v);
                upper[k] = std::max(upper[k], v);
            }
        return box;
    }

    std::size_t widest_dimension(const BoundingBox<P>& box) const {
        const float* lower = traits::coordinates(box.lower);
        const float* upper = traits::coordinates(box.upper);
        std::size_t best = 0;
        float widest = -1.0f;
        for (std::size_t k = 0; k < dimension_; ++k) {
            const float extent = upper[k] - lower[k];
            if (extent > widest) {
                widest = extent;
                best = k;
            }
        }
        return best;
    }

    std::size_t highest_variance_dimension(const BoundingBox<P>& box, std::size_t lo, std::size_t hi) const {
        const float* lower = traits::coordinates(box.lower);
        const float* upper = traits::coordinates(box.upper);
        std::size_t best = 0;
        double highest = -1.0;
        const double count = static_cast<double>(hi - lo);
        for (std::size_t k = 0; k < dimension_; ++k) {
            // Measured from the middle of the box: far from the origin, the squares of
            // the raw coordinates would swamp the variance in rounding.
            const double origin = 0.5 * (static_cast<double>(lower[k]) + static_cast<double>(upper[k]));
            double sum = 0.0, sum_squares = 0.0;
            for (std::size_t i = lo; i < hi; ++i) {
                const double v = key(items_[i], k) - origin;
                sum += v;
                sum_squares += v * v;
            }
            const double mean = sum / count;
            const double variance = sum_squares / count - mean * mean;
            if (variance > highest) {
                highest = variance;
                best = k;
            }
        }
        return best;
    }

    // Reorders [lo, hi) so that [lo, mid) lie at or below the returned split value
    // and [mid, hi) at or above it, with lo < mid < hi.
    std::pair<std::size_t, float> split_at_median(std::size_t lo, std::size_t hi, std::size_t k) {
        const std::size_t mid = lo + (hi - lo) / 2;
        auto first = items_.begin() + lo, last = items_.begin() + hi;
        const auto less = [&](const item& a, const item& b) { return key(a, k) < key(b, k); };
        // Large ranges: two values from an evenly spaced sample that bracket the
        // median split the range into below, between and above in two partition
        // passes; the selection then runs on the (usually small) part holding mid.
        constexpr std::size_t sample_size = 127, margin = 12;
        const std::size_t count = hi - lo;
        if (count > 32 * sample_size) {
            float sample[sample_size];
            for (std::size_t s = 0; s < sample_size; ++s)
                sample[s] = key(items_[lo + (2 * s + 1) * count / (2 * sample_size)], k);
            std::sort(sample, sample + sample_size);
            const float a = sample[sample_size / 2 - margin], b = sample[sample_size / 2 + margin];
            auto between = std::partition(first, last, [&](const item& it) { return key(it, k) < a; });
            auto above = std::partition(between, last, [&](const item& it) { return !(b < key(it, k)); });
            const auto m = items_.begin() + mid;
            if (m < between)
                last = between;
            else if (m < above)
                first = between, last = above;
            else
                first = above;
        }
        std::nth_element(first, items_.begin() + mid, last, less);
        return {mid, key(items_[mid], k)};
    }

    // As split_at_median, around the median of an evenly spaced sample: one
    // three-way partition instead of a selection.
    std::pair<std::size_t, float> split_at_sample_median(std::size_t lo, std::size_t hi, std::size_t k) {
        constexpr std::size_t sample_size = 63;
        const std::size_t count = hi - lo;
        if (count <= 4 * sample_size) return split_at_median(lo, hi, k);
        float sample[sample_size];
        for (std::size_t s = 0; s < sample_size; ++s)
            sample[s] = key(items_[lo + (2 * s + 1) * count / (2 * sample_size)], k);
        std::nth_element(sample, sample + sample_size / 2, sample + sample_size);
        const float v = sample[sample_size / 2];
        auto first = items_.begin() + lo, last = items_.begin() + hi;
        auto equal_begin = std::partition(first, last, [&](const item& it) { return key(it, k) < v; });
        auto equal_end = std::partition(equal_begin, last, [&](const item& it) { return !(v < key(it, k)); });
        // Hand out the items equal to v so that both sides come as close to half as
        // they can; v is a sample element, so neither side ends up empty.
        const std::size_t below = static_cast<std::size_t>(equal_begin - first);
        const std::size_t through = static_cast<std::size_t>(equal_end - first);
        const std::size_t mid = lo + std::min(std::max(count / 2, below), through);
        return {mid, v};
    }

    template <class Policy>
    std::size_t build_node(std::vector<node_type>& nodes, std::size_t lo, std::size_t hi) {
        const std::size_t self = nodes.size();
        nodes.emplace_back();
        links_.push_back({0, 0});
        nodes[self].box = box_of(lo, hi);

        if (hi - lo <= leaf_size_ || dimension_ == 0) {
            std::vector<std::uint64_t> indices;
            indices.reserve(hi - lo);
            for (std::size_t i = lo; i < hi; ++i) indices.push_back(index_of(items_[i]));
            std::sort(indices.begin(), indices.end());  // ascending: memory order within a leaf
            nodes[self].indices = std::move(indices);
            return self;
        }

        std::size_t k;
        std::pair<std::size_t, float> split;
        if constexpr (std::is_same<Policy, BalancedHighestVarianceSplitPolicy>::value) {
            k = highest_variance_dimension(nodes[self].box, lo, hi);
            split = split_at_median(lo, hi, k);
        } else if constexpr (std::is_same<Policy, ApproximateBalancedSplitPolicy>::value) {
            k = widest_dimension(nodes[self].box);
            split = split_at_sample_median(lo, hi, k);
        } else {
            static_assert(std::is_same<Policy, BalancedSplitPolicy>::value, "unknown split policy");
            k = widest_dimension(nodes[self].box);
            split = split_at_median(lo, hi, k);
        }
        nodes[self].split_dimension = k;
        nodes[self].split_value = split.second;
        // The first child is built first, so that it follows its parent in the block.
        std::size_t first, second;
        if (order_ == ChildOrder::lower_first) {
            first = build_node<Policy>(nodes, lo, split.first);
            second = build_node<Policy>(nodes, split.first, hi);
        } else {
            first = build_node<Policy>(nodes, split.first, hi);
            second = build_node<Policy>(nodes, lo, split.first);
        }
        links_[self] = {first, second};
        return self;
    }

    const std::vector<P>& points_;
    const std::size_t leaf_size_;
    const ChildOrder order_;
    const std::size_t dimension_;
    std::vector<item> items_;
    std::vector<std::pair<std::size_t, std::size_t>> links_;  // children by position until the block settles
};

}  // namespace detail

// Builds a tree over `points` (moved in, kept in order) whose leaves hold at most
// `max_leaf_size` points, its children ordered by `order`. Throws std::invalid_argument naming the first offending
// point for a non-finite coordinate or, for N-D points, a dimension count that
// differs from the first point's; and for a max_leaf_size of 0.
template <class Policy, class P>
KdTree<P, Policy> build_tree(std::vector<P> points, std::size_t max_leaf_size = default_max_leaf_size,
                             ChildOrder order = ChildOrder::lower_first) {
    detail::validate_build_input(points, max_leaf_size);
    KdTree<P, Policy> tree;
    {
        detail::tree_builder<P> builder(points, max_leaf_size, order);
        tree.adopt_nodes(builder.template build<Policy>());
    }
    tree.points = std::move(points);  // a vector's move keeps its elements where they are
    return tree;
}

}  // namespace Quorix

#undef QUORIX_BUILD_TREE_SSE

#endif
