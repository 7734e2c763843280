// Exact k-nearest search and tree building: Quorix against nanoflann on the same 1M
// uniform 3-D points and the same 100,000 queries, single-threaded. One iteration
// answers every query; items_per_second is queries per second.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/quorix.hpp>

#include "support/datasets.hpp"
#include "support/nanoflann_adaptor.hpp"

namespace {

using Quorix::vector3f;
using namespace quorix_bench;

// Squared distances of both libraries for the first queries; they must agree bit for
// bit (the order among ties may differ).
template <class Tree>
bool same_distances(const Tree& tree, const nanoflann_tree<vector3f>& peer, const std::vector<vector3f>& queries,
                    std::size_t k) {
    Quorix::Queries::nclosest::options settings(k);
    Quorix::Queries::neighborhood<vector3f> result;
    Quorix::TraversalStack<vector3f> stack;
    // Plain arrays of k slots for nanoflann to fill, reused by each query; slots past the count it
    // returns may still hold an earlier query's values.
    std::vector<std::uint32_t> ids(k);
    std::vector<float> d2(k);
    // The check stops at 1000 queries, or sooner if there are fewer; an empty query list passes.
    for (std::size_t q = 0; q < 1000 && q < queries.size(); ++q) {
        result.clear();
        Quorix::Queries::nclosest::search_exact(tree, queries[q], settings, result, stack);
        // The return value is the number of neighbours written, which can be below k when the
        // cloud has fewer than k points. Comparing it with Quorix's count first keeps the loop
        // below within both results.
        const std::size_t found = peer.index->knnSearch(queries[q].data, k, ids.data(), d2.data());
        if (found != result.size()) return false;
        // Distances are compared slot by slot, so both libraries must deliver them in the same
        // order. The ids are left out, since equally distant points may come in either order.
        for (std::size_t i = 0; i < found; ++i)
            if (result[i].squared_distance != d2[i]) return false;
    }
    return true;
}

// Args: k, leaf size.
template <class Policy>
void quorix_knn(benchmark::State& state) {
    const std::size_t k = static_cast<std::size_t>(state.range(0));
    const std::size_t leaf = static_cast<std::size_t>(state.range(1));
    const auto& points = uniform_3d();
    const auto& queries = uniform_3d_queries();
    const auto& tree = cached_tree<Policy>(points, leaf);
    // Runs before the timed loop, so it costs the row no time. The peer here has leaf size 10
    // whatever leaf size this row uses, because an exact search must give the same distances on
    // any tree.
    if (!same_distances(tree, cached_nanoflann(points, 10), queries, k)) {
        state.SkipWithError("results differ from nanoflann's");
        return;
    }
    Quorix::Queries::nclosest::options settings(k);
    Quorix::Queries::neighborhood<vector3f> result;
    // Room for k results is made up front, so that this growth is not timed; clear() below empties
    // the list between queries and the same object is reused.
    result.reserve(k);
    Quorix::TraversalStack<vector3f> stack;
    for (auto _ : state) {
        for (const vector3f& q : queries) {
            result.clear();
            Quorix::Queries::nclosest::search_exact(tree, q, settings, result, stack);
            // Nothing else reads the result, so without this the compiler could drop the search as
            // dead work.
            benchmark::DoNotOptimize(result.data());
        }
        benchmark::ClobberMemory();
    }
    // Each iteration answers the whole query set, so 5 iterations over 100,000 queries count as
    // 500,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

// Args: k, leaf size.
void nanoflann_knn(benchmark::State& state) {
    const std::size_t k = static_cast<std::size_t>(state.range(0));
    const std::size_t leaf = static_cast<std::size_t>(state.range(1));
    const auto& points = uniform_3d();
    const auto& queries = uniform_3d_queries();
    // Fetched before the timed loop, so building the peer's index is not part of the query time.
    const auto& peer = cached_nanoflann(points, leaf);
    std::vector<std::uint32_t> ids(k);
    std::vector<float> d2(k);
    for (auto _ : state) {
        for (const vector3f& q : queries) {
            peer.index->knnSearch(q.data, k, ids.data(), d2.data());
            benchmark::DoNotOptimize(ids.data());
            benchmark::DoNotOptimize(d2.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

// Args: leaf size. The copy of the points handed to build_tree is made outside the
// timing; counters give heap bytes per point of the built tree.
template <class Policy>
void quorix_build(benchmark::State& state) {
    const std::size_t leaf = static_cast<std::size_t>(state.range(0));
    const auto& points = uniform_3d();
    double index = 0, with_points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The build takes its points by move, so each iteration needs a fresh copy.
        std::vector<vector3f> copy(points);
        state.ResumeTiming();
        auto tree = Quorix::build_tree<Policy>(std::move(copy), leaf);
        benchmark::DoNotOptimize(tree.header);
        state.PauseTiming();
        // Measured while the clock is stopped and before the tree is moved from below. Each
        // iteration overwrites the figures, so the counters report the last build.
        index = static_cast<double>(index_bytes(tree)) / static_cast<double>(points.size());
        with_points = index + static_cast<double>(point_bytes(tree)) / static_cast<double>(points.size());
        {
            // The inner scope ends before the clock restarts, so the memory taken over by this
            // object is released while timing is paused.
            auto gone = std::move(tree);  // freed outside the timing
        }
        state.ResumeTiming();
    }
    state.counters["index_bytes_per_point"] = index;
    state.counters["bytes_per_point_with_points"] = with_points;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}

// Args: leaf size. nanoflann keeps no copy of the points.
void nanoflann_build(benchmark::State& state) {
    const std::size_t leaf = static_cast<std::size_t>(state.range(0));
    const auto& points = uniform_3d();
    double index = 0;
    for (auto _ : state) {
        nanoflann_tree<vector3f> peer(points, leaf);
        benchmark::DoNotOptimize(peer.index.get());
        // The pause covers both the size count and the release of the index, which must be
        // measured before it is moved away.
        state.PauseTiming();
        index = static_cast<double>(peer.index_bytes()) / static_cast<double>(points.size());
        { auto gone = std::move(peer.index); }
        state.ResumeTiming();
    }
    state.counters["index_bytes_per_point"] = index;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}

// Registers every pairing of k and leaf size: two leaf sizes give 3 x 2 = 6 rows. The order {k,
// leaf} must match range(0) and range(1) in the benchmarks.
void knn_args(benchmark::internal::Benchmark* b, std::vector<std::int64_t> leaves) {
    for (std::int64_t k : {1, 8, 32})
        for (std::int64_t leaf : leaves) b->Args({k, leaf});
    b->ArgNames({"k", "leaf"})->Unit(benchmark::kMillisecond);
}

// Defined above the registrations because they run during static initialisation, which follows
// definition order within a source file.
const std::int64_t default_leaf = static_cast<std::int64_t>(Quorix::default_max_leaf_size);

BENCHMARK_TEMPLATE(quorix_knn, Quorix::BalancedSplitPolicy)->Apply([](benchmark::internal::Benchmark* b) {
    knn_args(b, {16, default_leaf});
});
BENCHMARK(nanoflann_knn)->Apply([](benchmark::internal::Benchmark* b) { knn_args(b, {10, 32}); });

BENCHMARK_TEMPLATE(quorix_build, Quorix::BalancedSplitPolicy)
    ->Arg(16)
    ->Arg(default_leaf)
    ->ArgName("leaf")
    ->Unit(benchmark::kMillisecond);
// This policy is timed for building only; the k-nearest rows above use BalancedSplitPolicy.
BENCHMARK_TEMPLATE(quorix_build, Quorix::ApproximateBalancedSplitPolicy)
    ->Arg(default_leaf)
    ->ArgName("leaf")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(nanoflann_build)->Arg(10)->Arg(32)->ArgName("leaf")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
