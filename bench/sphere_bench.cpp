// Sphere range search: Quorix's volume handle against nanoflann's radiusSearch
// (unsorted results) on the same 1M uniform 3-D points and the same queries,
// single-threaded. The radii hold about 16, 256 and 4,096 points on average (the
// "found_per_query" counter gives the measured mean). One iteration answers the first
// `queries` queries; items_per_second is queries per second.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/quorix.hpp>

#include "support/datasets.hpp"
#include "support/nanoflann_adaptor.hpp"

namespace {

using Quorix::vector3f;
using namespace quorix_bench;

// The squared radius of a sphere holding `count` points of the uniform unit cube on
// average (ignoring the cube's faces), and how many queries one iteration answers.
float squared_radius_for(std::int64_t count) {
    const double volume = static_cast<double>(count) / static_cast<double>(cloud_size);
    const double r = std::cbrt(volume * 3.0 / (4.0 * 3.141592653589793));
    return static_cast<float>(r * r);
}
std::size_t queries_for(std::int64_t count) {
    return std::min<std::size_t>(query_count, static_cast<std::size_t>(1600000 / count));
}

Tessary::Solids::Sphere<vector3f> sphere(const vector3f& centre, float squared_radius) {
    Tessary::Solids::Sphere<vector3f> s;
    s.center = centre;
    s.radius = std::sqrt(squared_radius);
    s.squared_radius = squared_radius;
    return s;
}

// Both libraries find the same points for the first queries. nanoflann keeps only
// points strictly inside, so points exactly on the surface are left out of the
// comparison.
template <class Tree>
bool same_points(const Tree& tree, const nanoflann_tree<vector3f>& peer, const std::vector<vector3f>& queries,
                 float r2) {
    Quorix::Queries::inside_volume<Tree> handle(tree);
    Quorix::Queries::neighborhood<vector3f> result;
    std::vector<std::pair<std::uint32_t, float>> matches;
    for (std::size_t q = 0; q < 200 && q < queries.size(); ++q) {
        result.clear();
        handle.search(sphere(queries[q], r2), result);
        peer.index->radiusSearch(queries[q].data, r2, matches, nanoflann::SearchParams(32, 0.0f, false));
        std::vector<std::uint64_t> ours, theirs;
        for (const auto& record : result)
            if (Quorix::distance_squared(queries[q], *record.point) < r2) ours.push_back(record.index);
        for (const auto& match : matches) theirs.push_back(match.first);
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (ours != theirs) return false;
    }
    return true;
}

// Args: points per sphere, leaf size.
template <class Policy>
void quorix_sphere(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    const std::size_t leaf = static_cast<std::size_t>(state.range(1));
    const float r2 = squared_radius_for(count);
    const auto& points = uniform_3d();
    const auto& all_queries = uniform_3d_queries();
    const std::vector<vector3f> queries(all_queries.begin(), all_queries.begin() + queries_for(count));
    using Tree = Quorix::KdTree<vector3f, Policy>;
    const Tree& tree = cached_tree<Policy>(points, leaf);
    if (!same_points(tree, cached_nanoflann(points, 10), queries, r2)) {
        state.SkipWithError("results differ from nanoflann's");
        return;
    }
    std::vector<Tessary::Solids::Sphere<vector3f>> spheres;
    for (const vector3f& q : queries) spheres.push_back(sphere(q, r2));
    Quorix::Queries::inside_volume<Tree> handle(tree);
    Quorix::Queries::neighborhood<vector3f> result;
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto& s : spheres) {
            result.clear();
            handle.search(s, result);
            found += result.size();
            benchmark::DoNotOptimize(result.data());
        }
        benchmark::ClobberMemory();
    }
    state.counters["found_per_query"] = static_cast<double>(found) / static_cast<double>(queries.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

// Args: points per sphere, leaf size.
void nanoflann_sphere(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    const std::size_t leaf = static_cast<std::size_t>(state.range(1));
    const float r2 = squared_radius_for(count);
    const auto& points = uniform_3d();
    const auto& all_queries = uniform_3d_queries();
    const std::vector<vector3f> queries(all_queries.begin(), all_queries.begin() + queries_for(count));
    const auto& peer = cached_nanoflann(points, leaf);
    const nanoflann::SearchParams unsorted(32, 0.0f, false);
    std::vector<std::pair<std::uint32_t, float>> matches;
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const vector3f& q : queries) {
            found += peer.index->radiusSearch(q.data, r2, matches, unsorted);
            benchmark::DoNotOptimize(matches.data());
        }
        benchmark::ClobberMemory();
    }
    state.counters["found_per_query"] = static_cast<double>(found) / static_cast<double>(queries.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

void sphere_args(benchmark::internal::Benchmark* b, std::vector<std::int64_t> leaves) {
    for (std::int64_t count : {16, 256, 4096})
        for (std::int64_t leaf : leaves) b->Args({count, leaf});
    b->ArgNames({"points", "leaf"})->Unit(benchmark::kMillisecond);
}

const std::int64_t default_leaf = static_cast<std::int64_t>(Quorix::default_max_leaf_size);

// The builder's default leaf size, and leaves as large as nanoflann's larger ones:
// fewer, larger leaves mean fewer boxes to classify and a smaller tree to read.
BENCHMARK_TEMPLATE(quorix_sphere, Quorix::BalancedSplitPolicy)->Apply([](benchmark::internal::Benchmark* b) {
    sphere_args(b, {default_leaf, 32});
});
BENCHMARK(nanoflann_sphere)->Apply([](benchmark::internal::Benchmark* b) { sphere_args(b, {10, 32}); });

}  // namespace

BENCHMARK_MAIN();
