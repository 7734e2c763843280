// Whole batches of k-nearest queries against the peers, on 1 and 2 threads, and one
// query asking for every point. Every row first checks that it finds the squared
// distances Quorix finds (and that each index it returns is a point at that distance)
// and fails otherwise. bench/report.py merges these rows with peers_bench's.
//
// Names are work/dataset/library/setting; items_per_second is queries per second of
// wall time (real time: a 2-thread row's CPU time would count both threads).
//
// batch_k8: a self-query with k = 8, every point of the cloud being a query, in the
// cloud's order: the dragon scan (437,645 vertices, in scan order) and 1M uniform 3-D
// points (generated one after the other, so in random spatial order).
//   quorix             batch_nclosest::search_exact on the default tree
//   quorix_leaf_order  the same on the leaf-ordered tree (points stored in leaf
//                      order), its indices mapped back to the cloud's
//   nanoflann_leafL    knnSearch in a loop, the queries split into one contiguous
//                      share per thread (std::thread), each with its own result set
//   flann_leafL        FLANN's matrix knnSearch with SearchParams::cores = threads
//                      (OpenMP)
// scipy's cKDTree rows come from bench/scipy_bench.py.
//
// large_k: one query (the dragon's first vertex) with k = the point count, on a built
// tree (wall time, as scipy's row); scipy's cKDTree.query with k = n, alone and with its build, is in
// scipy_bench.py.
//
//     peers_batch_bench --export_uniform=FILE   writes the 1M uniform cloud as flat
//                                               floats for scipy_bench.py, and exits
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/quorix.hpp>

#include "support/agreement.hpp"
#include "support/datasets.hpp"
#include "support/dragon.hpp"
#include "support/flann_adaptor.hpp"
#include "support/leaf_ordered.hpp"
#include "support/nanoflann_adaptor.hpp"

namespace {

using namespace quorix_bench;
using Quorix::vector3f;
using Quorix::Queries::nclosest;
using Policy = Quorix::BalancedSplitPolicy;
using Tree = Quorix::KdTree<vector3f, Policy>;

constexpr std::size_t batch_k = 8;
constexpr std::size_t check_queries = 4000;  // queries each agreement check answers
const std::size_t thread_counts[] = {1, 2};

struct Cloud {
    std::string name;
    std::function<const std::vector<vector3f>&()> points;
};

// k slots per query, row by row; the filler past a row's count is +inf.
struct knn_rows {
    std::vector<float> squared_distances;
    std::vector<std::uint64_t> indices;
};

// Answers every query of `queries` on `threads` threads; fills `out` when not null.
using batch_search = std::function<void(const std::vector<vector3f>& queries, std::size_t threads, knn_rows* out)>;

// The rows Quorix's default tree finds for the first check_queries points of `cloud`.
const knn_rows& reference(const Cloud& cloud) {
    static std::map<std::string, knn_rows> cache;
    auto& rows = cache[cloud.name];
    if (rows.indices.empty()) {
        const auto& points = cloud.points();
        const std::vector<vector3f> queries(
            points.begin(), points.begin() + static_cast<std::ptrdiff_t>(std::min(check_queries, points.size())));
        const auto found = Quorix::Queries::batch_nclosest<Tree>(cached_tree<Policy>(points))
                               .search_exact(queries, nclosest::options(batch_k), 1);
        rows.squared_distances = found.squared_distances;
        rows.indices = found.indices;
    }
    return rows;
}

// Same squared distances row by row as Quorix's default tree (each row sorted, so
// the order of ties does not matter), and every index a point at its distance.
bool same_as_quorix(const Cloud& cloud, const batch_search& search, std::size_t threads) {
    const auto& points = cloud.points();
    const knn_rows& expected = reference(cloud);
    const std::size_t count = expected.indices.size() / batch_k;
    const std::vector<vector3f> queries(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(count));
    knn_rows got;
    search(queries, threads, &got);
    if (got.squared_distances.size() != expected.squared_distances.size()) return false;
    for (std::size_t q = 0; q < count; ++q) {
        const auto first = got.squared_distances.begin() + static_cast<std::ptrdiff_t>(q * batch_k);
        std::sort(first, first + batch_k);
        for (std::size_t j = 0; j < batch_k; ++j) {
            const std::size_t slot = q * batch_k + j;
            if (got.squared_distances[slot] != expected.squared_distances[slot]) return false;
            const std::uint64_t index = got.indices[slot];
            if (index >= points.size() ||
                std::find(first, first + batch_k, squared_distance(queries[q], points[index])) == first + batch_k)
                return false;
        }
    }
    return true;
}

// ---- the libraries, each answering a whole batch ----

batch_search quorix_batch(const Tree& tree, const std::vector<std::uint64_t>* index_map = nullptr) {
    using Batch = Quorix::Queries::batch_nclosest<Tree>;
    const auto batch =
        index_map ? std::make_shared<const Batch>(tree, *index_map) : std::make_shared<const Batch>(tree);
    return [batch](const std::vector<vector3f>& queries, std::size_t threads, knn_rows* out) {
        auto found = batch->search_exact(queries, nclosest::options(batch_k), threads);
        benchmark::DoNotOptimize(found.indices.data());
        if (out) {
            out->squared_distances = std::move(found.squared_distances);
            out->indices = std::move(found.indices);
        }
    };
}

batch_search nanoflann_batch(const nanoflann_tree<vector3f>& peer) {
    auto ids = std::make_shared<std::vector<std::uint32_t>>();
    auto d2 = std::make_shared<std::vector<float>>();
    return [&peer, ids, d2](const std::vector<vector3f>& queries, std::size_t threads, knn_rows* out) {
        const std::size_t count = queries.size();
        ids->assign(count * batch_k, 0);
        d2->assign(count * batch_k, std::numeric_limits<float>::infinity());
        auto answer = [&](std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q)
                peer.index->knnSearch(coordinates_of(queries[q]), batch_k, ids->data() + q * batch_k,
                                      d2->data() + q * batch_k);
        };
        const std::size_t share = (count + threads - 1) / threads;
        std::vector<std::thread> helpers;
        for (std::size_t t = 1; t < threads; ++t)
            helpers.emplace_back(answer, std::min(count, t * share), std::min(count, (t + 1) * share));
        answer(0, std::min(count, share));
        for (auto& helper : helpers) helper.join();
        benchmark::DoNotOptimize(ids->data());
        if (out) {
            out->squared_distances = *d2;
            out->indices.assign(ids->begin(), ids->end());
        }
    };
}

batch_search flann_batch(const flann_single<vector3f>& peer) {
    auto ids = std::make_shared<std::vector<std::size_t>>();
    auto d2 = std::make_shared<std::vector<float>>();
    return [&peer, ids, d2](const std::vector<vector3f>& queries, std::size_t threads, knn_rows* out) {
        const std::size_t count = queries.size();
        ids->assign(count * batch_k, 0);
        d2->assign(count * batch_k, std::numeric_limits<float>::infinity());
        const flann::Matrix<float> rows(const_cast<float*>(coordinates_of(queries.front())), count, 3,
                                        sizeof(vector3f));
        flann::Matrix<std::size_t> indices(ids->data(), count, batch_k);
        flann::Matrix<float> distances(d2->data(), count, batch_k);
        flann::SearchParams params(-1, 0.0f, true);
        params.cores = static_cast<int>(threads);
        peer.index->knnSearch(rows, indices, distances, batch_k, params);
        benchmark::DoNotOptimize(ids->data());
        if (out) {
            out->squared_distances = *d2;
            out->indices.assign(ids->begin(), ids->end());
        }
    };
}

// ---- rows ----

void register_batch(const Cloud& cloud, const std::string& library, std::function<batch_search()> make) {
    for (std::size_t threads : thread_counts) {
        const std::string row = "batch_k8/" + cloud.name + "/" + library + "/threads" + std::to_string(threads);
        benchmark::RegisterBenchmark(
            row.c_str(),
            [cloud, make, row, threads](benchmark::State& state) {
                const auto& points = cloud.points();
                if (points.empty()) {
                    state.SkipWithError("no points: the dragon comes with scripts/bench.sh");
                    return;
                }
#ifndef QUORIX_BENCH_FLANN_THREADS
                if (threads > 1 && row.find("/flann") != std::string::npos) {
                    state.SkipWithError("built without OpenMP: FLANN would answer on one thread");
                    return;
                }
#endif
                const batch_search search = make();
                if (!agrees(row, [&] { return same_as_quorix(cloud, search, threads); })) {
                    state.SkipWithError("results differ from Quorix's");
                    return;
                }
                for (auto _ : state) search(points, threads, nullptr);
                state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
                state.counters["threads"] = static_cast<double>(threads);
            })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// `leaves`: the peers' leaf sizes, each a row.
void register_batches(const Cloud& cloud, const std::vector<std::size_t>& leaves) {
    register_batch(cloud, "quorix", [cloud] { return quorix_batch(cached_tree<Policy>(cloud.points())); });
    register_batch(cloud, "quorix_leaf_order", [cloud] {
        const auto& ordered = cached_leaf_ordered_tree<Policy>(cloud.points());
        return quorix_batch(ordered.tree, &ordered.source_index);
    });
    for (std::size_t leaf : leaves) {
        const std::string suffix = "_leaf" + std::to_string(leaf);
        register_batch(cloud, "nanoflann" + suffix,
                       [cloud, leaf] { return nanoflann_batch(cached_nanoflann(cloud.points(), leaf)); });
        register_batch(cloud, "flann" + suffix,
                       [cloud, leaf] { return flann_batch(cached_flann_single(cloud.points(), leaf)); });
    }
}

// Every squared distance from `query`, ascending: what a search for all points returns.
std::vector<float> all_distances(const std::vector<vector3f>& points, const vector3f& query) {
    std::vector<float> d;
    d.reserve(points.size());
    for (const auto& p : points) d.push_back(squared_distance(query, p));
    std::sort(d.begin(), d.end());
    return d;
}

// One search of a few seconds: timed once, then checked against a full sort.
void large_k(benchmark::State& state) {
    const auto& points = dragon_3d();
    if (points.empty()) {
        state.SkipWithError("no points: the dragon comes with scripts/bench.sh");
        return;
    }
    const Tree& tree = cached_tree<Policy>(points);
    const vector3f& query = points.front();
    const nclosest::options settings(points.size());
    Quorix::Queries::neighborhood<vector3f> result;
    Quorix::TraversalStack<vector3f> stack;
    for (auto _ : state) {
        result.clear();
        nclosest::search_exact(tree, query, settings, result, stack);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    std::vector<float> d;
    for (const auto& r : result) d.push_back(r.squared_distance);
    if (d != all_distances(points, query))
        state.SkipWithError("k = n does not return every point in order of distance");
}

bool export_uniform(const std::string& path) {
    std::ofstream out(path + ".tmp", std::ios::binary);
    for (const vector3f& p : uniform_3d())
        out.write(reinterpret_cast<const char*>(coordinates_of(p)), 3 * sizeof(float));
    out.close();
    return out && std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string export_flag = "--export_uniform=";
    if (argc == 2 && std::strncmp(argv[1], export_flag.c_str(), export_flag.size()) == 0) {
        const std::string path = argv[1] + export_flag.size();
        if (export_uniform(path)) return 0;
        std::cerr << "cannot write " << path << "\n";
        return 1;
    }
    // The 1M rows take seconds each: the peers there at leaf size 10 only (on 1M uniform
    // points their leaf sizes 10 and 32 are within noise of each other).
    register_batches(Cloud{"dragon", dragon_3d}, {10, 32});
    register_batches(Cloud{"uniform_3d", uniform_3d}, {10});
    // Seconds a run: one run, whatever the repetitions asked for the other rows.
    benchmark::RegisterBenchmark("large_k/dragon/quorix/query", large_k)
        ->Iterations(1)
        ->Repetitions(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
