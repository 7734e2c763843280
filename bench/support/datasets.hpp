// The point clouds and trees every benchmark shares, made from fixed seeds and cached
// for the life of the process: each cloud and each tree is built once, on first use.
//
//     const auto& points = quorix_bench::uniform_3d();            // 1,000,000 points
//     const auto& queries = quorix_bench::uniform_3d_queries();   // 100,000 queries
//     const auto& tree = quorix_bench::cached_tree<Quorix::BalancedSplitPolicy>(points);
//
// Coordinates come from our own generator arithmetic (not std::*_distribution), so
// every standard library yields the same clouds. Four-float points have 0 padding.
#ifndef QUORIX_BENCH_SUPPORT_DATASETS_HPP
#define QUORIX_BENCH_SUPPORT_DATASETS_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <quorix/quorix.hpp>

namespace quorix_bench {

constexpr std::size_t cloud_size = 1000000;
constexpr std::size_t query_count = 100000;
constexpr std::uint64_t points_seed = 20240601;
constexpr std::uint64_t queries_seed = 20240602;

enum class Shape {
    uniform,    // uniform in the unit cube (square)
    clustered,  // 64 Gaussian blobs (sigma 0.01) with centres uniform in the unit cube
};

// A float uniform in [0, 1) with 24 random bits.
inline float unit_float(std::mt19937_64& rng) { return static_cast<float>(rng() >> 40) * (1.0f / 16777216.0f); }

// A standard normal deviate (Box-Muller in double precision).
inline double normal_double(std::mt19937_64& rng) {
    const double u1 = (static_cast<double>(rng() >> 11) + 1.0) * (1.0 / 9007199254740992.0);  // (0, 1]
    const double u2 = static_cast<double>(rng() >> 11) * (1.0 / 9007199254740992.0);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// `count` points of `dimension` coordinates, one after the other. The cluster centres
// depend only on the dimension, so clouds and queries drawn with different seeds
// share them.
inline std::vector<float> make_coordinates(Shape shape, std::size_t count, std::size_t dimension, std::uint64_t seed) {
    std::vector<float> centres;
    if (shape == Shape::clustered) {
        std::mt19937_64 centre_rng(7777 + dimension);
        for (std::size_t i = 0; i < 64 * dimension; ++i) centres.push_back(unit_float(centre_rng));
    }
    std::mt19937_64 rng(seed);
    std::vector<float> c(count * dimension);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t blob = shape == Shape::clustered ? static_cast<std::size_t>(rng() % 64) : 0;
        for (std::size_t k = 0; k < dimension; ++k) {
            float& x = c[i * dimension + k];
            if (shape == Shape::uniform)
                x = unit_float(rng);
            else
                x = static_cast<float>(centres[blob * dimension + k] + 0.01 * normal_double(rng));
        }
    }
    return c;
}

// Converts coordinates to points of type P: vector4f<2>, vector4f<3> or vectorNf.
template <class P>
std::vector<P> to_points(const std::vector<float>& c, std::size_t dimension) {
    const std::size_t count = dimension == 0 ? 0 : c.size() / dimension;
    std::vector<P> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        P p = Quorix::detail::point_traits<P>::make(dimension);
        float* out = Quorix::detail::point_traits<P>::coordinates(p);
        for (std::size_t k = 0; k < dimension; ++k) out[k] = c[i * dimension + k];
        points.push_back(std::move(p));
    }
    return points;
}

template <class P>
constexpr std::size_t natural_dimension(std::size_t nd_dimension) {
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension)
        return P::size();
    else
        return nd_dimension;
}

// The cloud (shape, count, seed, dimension) as points of type P, made once per process.
// `dimension` matters for vectorNf only. Not thread-safe: benchmarks run on one thread.
template <class P>
const std::vector<P>& cloud(Shape shape, std::size_t count, std::uint64_t seed, std::size_t dimension = 3) {
    dimension = natural_dimension<P>(dimension);
    static std::map<std::tuple<int, std::size_t, std::uint64_t, std::size_t>, std::vector<P>> cache;
    const auto key = std::make_tuple(static_cast<int>(shape), count, seed, dimension);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, to_points<P>(make_coordinates(shape, count, dimension, seed), dimension)).first;
    return it->second;
}

// The standard data sets: 1M points and 100k queries drawn from the same distribution.
inline const std::vector<Quorix::vector3f>& uniform_3d() {
    return cloud<Quorix::vector3f>(Shape::uniform, cloud_size, points_seed);
}
inline const std::vector<Quorix::vector3f>& uniform_3d_queries() {
    return cloud<Quorix::vector3f>(Shape::uniform, query_count, queries_seed);
}
inline const std::vector<Quorix::vector3f>& clustered_3d() {
    return cloud<Quorix::vector3f>(Shape::clustered, cloud_size, points_seed);
}
inline const std::vector<Quorix::vector3f>& clustered_3d_queries() {
    return cloud<Quorix::vector3f>(Shape::clustered, query_count, queries_seed);
}
inline const std::vector<Quorix::vector2f>& uniform_2d() {
    return cloud<Quorix::vector2f>(Shape::uniform, cloud_size, points_seed);
}
inline const std::vector<Quorix::vector2f>& uniform_2d_queries() {
    return cloud<Quorix::vector2f>(Shape::uniform, query_count, queries_seed);
}
// N-D clouds are smaller by default: a scan of 1M high-dimensional points is slow.
inline const std::vector<Quorix::vectorNf>& uniform_nd(std::size_t dimension, std::size_t count = cloud_size) {
    return cloud<Quorix::vectorNf>(Shape::uniform, count, points_seed, dimension);
}
inline const std::vector<Quorix::vectorNf>& uniform_nd_queries(std::size_t dimension, std::size_t count = query_count) {
    return cloud<Quorix::vectorNf>(Shape::uniform, count, queries_seed, dimension);
}

// A tree over `points` (copied in), built once per (cloud, policy, leaf size, child order).
template <class Policy, class P>
const Quorix::KdTree<P, Policy>& cached_tree(const std::vector<P>& points,
                                             std::size_t max_leaf_size = Quorix::default_max_leaf_size,
                                             Quorix::ChildOrder order = Quorix::ChildOrder::lower_first) {
    static std::map<std::tuple<const std::vector<P>*, std::size_t, int>, std::unique_ptr<Quorix::KdTree<P, Policy>>>
        cache;
    auto& slot = cache[std::make_tuple(&points, max_leaf_size, static_cast<int>(order))];
    if (!slot)
        slot.reset(
            new Quorix::KdTree<P, Policy>(Quorix::build_tree<Policy>(std::vector<P>(points), max_leaf_size, order)));
    return *slot;
}

// Heap bytes of a tree's index structure: the node block and the leaves' index lists
// (capacities, without allocator overhead). The tree's own copy of the points is not
// counted; see point_bytes.
template <class P, class Policy>
std::size_t index_bytes(const Quorix::KdTree<P, Policy>& tree) {
    const auto& nodes = tree.owned_nodes();
    std::size_t bytes = nodes.capacity() * sizeof(nodes.front());
    for (const auto& node : nodes) bytes += node.indices.capacity() * sizeof(std::uint64_t);
    return bytes;
}
template <class P, class Policy>
std::size_t point_bytes(const Quorix::KdTree<P, Policy>& tree) {
    return tree.points.capacity() * sizeof(P);
}

}  // namespace quorix_bench

#endif
