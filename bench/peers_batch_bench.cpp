// Whole batches of k-nearest queries against the peers, on 1 and 2 threads, and one
// query asking for every point. Every row first checks that it finds the squared
// distances Quorix finds (and that each index it returns is a point at that distance)
// and fails otherwise. bench/report.py merges these rows with peers_bench's.
//
// Names are work/dataset/library/setting; items_per_second is queries per second of
// wall time (real time: a 2-thread row's CPU time would count both threads).
//
// batch_k1, batch_k8: a self-query with k = 1 and k = 8, every point of the cloud being
// a query, in the cloud's order: the dragon scan (437,645 vertices, in scan order) and
// 1M uniform 3-D points (generated one after the other, so in random spatial order).
//   quorix                  batch_nclosest::search_exact on the default tree
//   quorix_leaf_order       the same on the leaf-ordered tree (points stored in leaf
//                           order), its indices mapped back to the cloud's
//   quorix_leaf_order_sse2  the same forced to SSE2 lanes (set_vector_lanes around each
//                           batch, automatic again after it): beside the row above, what
//                           the AVX2 lanes bring where the processor has them
//   nanoflann_leafL         knnSearch in a loop, the queries split into one contiguous
//                           share per thread (std::thread), each with its own result set
//   flann_leafL             FLANN's matrix knnSearch with SearchParams::cores = threads
//                           (OpenMP)
// The batch objects, and with them the compact trees they walk, are made once per
// process outside the timing, as a caller making one and running many batches would.
// Each Quorix row records avx2_lanes: 1 when its batches measured with AVX2. scipy's
// cKDTree rows come from bench/scipy_bench.py, pykdtree's from bench/python_bench.py.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/queries/detail/vector_lanes.hpp>
#include <quorix/quorix.hpp>

#include "support/agreement.hpp"
#include "support/datasets.hpp"
#include "support/dragon.hpp"
#include "support/flann_adaptor.hpp"
#include "support/lanes_scope.hpp"
#include "support/leaf_ordered.hpp"
#include "support/nanoflann_adaptor.hpp"

namespace {

using namespace quorix_bench;
using Quorix::vector3f;
using Quorix::Queries::nclosest;
using Policy = Quorix::BalancedSplitPolicy;
using Tree = Quorix::KdTree<vector3f, Policy>;
using Batch = Quorix::Queries::batch_nclosest<Tree>;
namespace lanes = Quorix::Queries::detail;

const std::size_t batch_ks[] = {1, 8};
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

// Answers every query of `queries` with k neighbours on `threads` threads; fills `out`
// when not null.
using batch_search =
    std::function<void(const std::vector<vector3f>& queries, std::size_t k, std::size_t threads, knn_rows* out)>;

// The batch object of the default tree (index_map null) or of the leaf-ordered one,
// made once per cloud: its compact tree is copied when it is made, never in a timing.
const Batch& cached_batch(const Cloud& cloud, bool leaf_order) {
    static std::map<std::pair<std::string, bool>, std::unique_ptr<const Batch>> cache;
    auto& slot = cache[std::make_pair(cloud.name, leaf_order)];
    if (!slot) {
        if (leaf_order) {
            const auto& ordered = cached_leaf_ordered_tree<Policy>(cloud.points());
            slot.reset(new Batch(ordered.tree, ordered.source_index));
        } else {
            slot.reset(new Batch(cached_tree<Policy>(cloud.points())));
        }
    }
    return *slot;
}

// The rows Quorix's default tree finds with k neighbours for the first check_queries
// points of `cloud` (automatic lanes).
const knn_rows& reference(const Cloud& cloud, std::size_t k) {
    static std::map<std::pair<std::string, std::size_t>, knn_rows> cache;
    auto& rows = cache[std::make_pair(cloud.name, k)];
    if (rows.indices.empty()) {
        const auto& points = cloud.points();
        const std::vector<vector3f> queries(
            points.begin(), points.begin() + static_cast<std::ptrdiff_t>(std::min(check_queries, points.size())));
        const auto found = cached_batch(cloud, false).search_exact(queries, nclosest::options(k), 1);
        rows.squared_distances = found.squared_distances;
        rows.indices = found.indices;
    }
    return rows;
}

// Same squared distances row by row as Quorix's default tree (each row sorted, so
// the order of ties does not matter), and every index a point at its distance.
bool same_as_quorix(const Cloud& cloud, const batch_search& search, std::size_t k, std::size_t threads) {
    const auto& points = cloud.points();
    const knn_rows& expected = reference(cloud, k);
    const std::size_t count = expected.indices.size() / k;
    const std::vector<vector3f> queries(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(count));
    knn_rows got;
    search(queries, k, threads, &got);
    if (got.squared_distances.size() != expected.squared_distances.size()) return false;
    for (std::size_t q = 0; q < count; ++q) {
        const auto first = got.squared_distances.begin() + static_cast<std::ptrdiff_t>(q * k);
        std::sort(first, first + static_cast<std::ptrdiff_t>(k));
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t slot = q * k + j;
            if (got.squared_distances[slot] != expected.squared_distances[slot]) return false;
            const std::uint64_t index = got.indices[slot];
            if (index >= points.size() ||
                std::find(first, first + static_cast<std::ptrdiff_t>(k), squared_distance(queries[q], points[index])) ==
                    first + static_cast<std::ptrdiff_t>(k))
                return false;
        }
    }
    return true;
}

// ---- the libraries, each answering a whole batch ----

batch_search quorix_batch(const Batch& batch, lanes::vector_lanes setting) {
    return [&batch, setting](const std::vector<vector3f>& queries, std::size_t k, std::size_t threads, knn_rows* out) {
        const lanes_scope scope(setting);
        auto found = batch.search_exact(queries, nclosest::options(k), threads);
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
    return [&peer, ids, d2](const std::vector<vector3f>& queries, std::size_t k, std::size_t threads, knn_rows* out) {
        const std::size_t count = queries.size();
        ids->assign(count * k, 0);
        d2->assign(count * k, std::numeric_limits<float>::infinity());
        auto answer = [&](std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q)
                peer.index->knnSearch(coordinates_of(queries[q]), k, ids->data() + q * k, d2->data() + q * k);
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
    return [&peer, ids, d2](const std::vector<vector3f>& queries, std::size_t k, std::size_t threads, knn_rows* out) {
        const std::size_t count = queries.size();
        ids->assign(count * k, 0);
        d2->assign(count * k, std::numeric_limits<float>::infinity());
        const flann::Matrix<float> rows(const_cast<float*>(coordinates_of(queries.front())), count, 3,
                                        sizeof(vector3f));
        flann::Matrix<std::size_t> indices(ids->data(), count, k);
        flann::Matrix<float> distances(d2->data(), count, k);
        flann::SearchParams params(-1, 0.0f, true);
        params.cores = static_cast<int>(threads);
        peer.index->knnSearch(rows, indices, distances, k, params);
        benchmark::DoNotOptimize(ids->data());
        if (out) {
            out->squared_distances = *d2;
            out->indices.assign(ids->begin(), ids->end());
        }
    };
}

// ---- rows ----

// `quorix_lanes`: for Quorix rows, the lanes they run with (their avx2_lanes counter);
// peers pass nothing.
void register_batch(const Cloud& cloud, const std::string& library, std::function<batch_search()> make,
                    std::optional<lanes::vector_lanes> quorix_lanes = std::nullopt) {
    for (std::size_t k : batch_ks) {
        for (std::size_t threads : thread_counts) {
            const std::string row =
                "batch_k" + std::to_string(k) + "/" + cloud.name + "/" + library + "/threads" + std::to_string(threads);
            const int avx2 = !quorix_lanes                                ? -1
                             : *quorix_lanes == lanes::vector_lanes::sse2 ? 0
                                                                          : static_cast<int>(lanes::use_avx2_lanes());
            benchmark::RegisterBenchmark(
                row.c_str(),
                [cloud, make, row, k, threads, avx2](benchmark::State& state) {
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
                    if (!agrees(row, [&] { return same_as_quorix(cloud, search, k, threads); })) {
                        state.SkipWithError("results differ from Quorix's");
                        return;
                    }
                    for (auto _ : state) search(points, k, threads, nullptr);
                    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
                    state.counters["threads"] = static_cast<double>(threads);
                    if (avx2 >= 0) state.counters["avx2_lanes"] = avx2;
                })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// `leaves`: the peers' leaf sizes, each a row.
void register_batches(const Cloud& cloud, const std::vector<std::size_t>& leaves) {
    constexpr lanes::vector_lanes automatic = lanes::vector_lanes::automatic;
    constexpr lanes::vector_lanes sse2 = lanes::vector_lanes::sse2;
    register_batch(
        cloud, "quorix", [cloud] { return quorix_batch(cached_batch(cloud, false), automatic); }, automatic);
    register_batch(
        cloud, "quorix_leaf_order", [cloud] { return quorix_batch(cached_batch(cloud, true), automatic); }, automatic);
    register_batch(
        cloud, "quorix_leaf_order_sse2", [cloud] { return quorix_batch(cached_batch(cloud, true), sse2); }, sse2);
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
