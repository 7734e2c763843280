// Batches against a plain loop of single queries: 1M uniform 3-D points, 200,000
// uniform queries in random order, k = 8. The loop answers the queries in the
// caller's order on one thread; the batch sorts them by leaf and answers on 1 or 2
// threads (real time: items_per_second is queries per second of wall time; the CPU
// column of a batch counts all its threads).
// Approximate search (epsilon 0.5): the loop on the default lower-first tree, the loop
// on an upper-first tree, and the batch on the default tree (which searches its
// upper-first twin, made outside the timing).
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/quorix.hpp>

#include "support/datasets.hpp"

namespace {

using Quorix::vector3f;
using namespace quorix_bench;
using Tree = Quorix::KdTree<vector3f, Quorix::BalancedSplitPolicy>;

constexpr std::size_t batch_query_count = 200000;
constexpr std::uint64_t k = 8;

const std::vector<vector3f>& batch_queries() {
    return cloud<vector3f>(Shape::uniform, batch_query_count, queries_seed);
}

const Tree& default_tree() { return cached_tree<Quorix::BalancedSplitPolicy>(uniform_3d()); }
const Tree& upper_first_tree() {
    return cached_tree<Quorix::BalancedSplitPolicy>(uniform_3d(), Quorix::default_max_leaf_size,
                                                    Quorix::ChildOrder::upper_first);
}

Quorix::Queries::nclosest::options approximate_settings() {
    Quorix::Queries::nclosest::options settings(k);
    settings.epsilon = 0.5f;
    return settings;
}

void finish(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_query_count));
}

void loop_exact(benchmark::State& state) {
    const Tree& tree = default_tree();
    const auto& queries = batch_queries();
    const Quorix::Queries::nclosest::options settings(k);
    Quorix::Queries::neighborhood<vector3f> result;
    result.reserve(k + 1);
    Quorix::TraversalStack<vector3f> stack;
    for (auto _ : state) {
        for (const vector3f& q : queries) {
            result.clear();
            Quorix::Queries::nclosest::search_exact(tree, q, settings, result, stack);
            benchmark::DoNotOptimize(result.data());
        }
        benchmark::ClobberMemory();
    }
    finish(state);
}

// Args: threads.
void batch_exact(benchmark::State& state) {
    const Tree& tree = default_tree();
    const auto& queries = batch_queries();
    const Quorix::Queries::batch_nclosest<Tree> batch(tree);
    const Quorix::Queries::nclosest::options settings(k);
    for (auto _ : state) {
        auto rows = batch.search_exact(queries, settings, static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(rows.indices.data());
    }
    finish(state);
}

// Args: 0 for the default tree, 1 for the upper-first one.
void loop_approx(benchmark::State& state) {
    const Tree& tree = state.range(0) == 0 ? default_tree() : upper_first_tree();
    const auto& queries = batch_queries();
    const Quorix::Queries::nclosest::options settings = approximate_settings();
    Quorix::Queries::neighborhood<vector3f> result;
    result.reserve(k);
    for (auto _ : state) {
        for (const vector3f& q : queries) {
            result.clear();
            Quorix::Queries::nclosest::search_approx(tree, q, settings, result);
            benchmark::DoNotOptimize(result.data());
        }
        benchmark::ClobberMemory();
    }
    finish(state);
}

// Args: threads.
void batch_approx(benchmark::State& state) {
    const Tree& tree = default_tree();
    const auto& queries = batch_queries();
    const Quorix::Queries::batch_nclosest<Tree> batch(tree);
    const Quorix::Queries::nclosest::options settings = approximate_settings();
    for (auto _ : state) {
        auto rows = batch.search_approx(queries, settings, static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(rows.indices.data());
    }
    finish(state);
}

BENCHMARK(loop_exact)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(batch_exact)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("threads")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(loop_approx)->Arg(0)->Arg(1)->ArgName("upper_first")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(batch_approx)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("threads")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
