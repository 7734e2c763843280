// Whole batches of k-nearest, sphere and approximate k-nearest queries against the
// peers, on 1 and 2 threads, and one query asking for every point. Every exact row
// first checks that it finds what Quorix finds (k-nearest: the same squared distances,
// each index a point at its distance; spheres: the same point sets) and fails
// otherwise; approximate rows record their recall. bench/report.py merges these rows
// with peers_bench's.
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
// batch_sphere_16, batch_sphere_256: a sphere around every point of the dragon, in
// scan order, all of one radius: the one at which the spheres around every 8th point
// hold 16 (256) points on average, their centres included (found_per_query: the mean
// over the whole cloud).
//   quorix                  batch_inside_volume::search on the default tree
//   nanoflann_leafL         radiusSearch (unsorted) in a loop, the spheres split into one
//                           contiguous share per thread; each share keeps the indices it
//                           finds and each sphere's count, as Quorix's batch keeps them
//                           all (its buffers, like the k-nearest rows', live from one
//                           batch to the next)
// Quorix's sphere is closed (points on the surface count), nanoflann's radius excludes
// them: nanoflann gets the next float above the squared radius, so that both search the
// closed ball (the calibrated radius is the squared distance of some point, so the
// surface is not empty). Each row checks on the spheres around every 8th point that
// it finds the point sets of Quorix's batch on one thread: the same count and the same
// sorted indices for every sphere, every point within the sphere.
//
// batch_approx_k8/dragon/LIBRARY/SETTING/threadsT: approximate k = 8 self-query on the
// dragon; each row records its recall against Quorix's exact batch over the whole
// cloud (the share of the true 8 nearest indices found). Each library runs at the
// fastest setting that reaches recall 0.99 here (settings fixed in register_approxes):
//   quorix/leavesB, quorix/epsE   batch_nclosest::search_approx on the default tree
//                                 (descending as its upper-first twin would) with a
//                                 leaf budget of B, or epsilon E
//   nanoflann_leaf10/epsE         findNeighbors (KNNResultSet) with eps E in a loop,
//                                 split as in the k-nearest rows
//   flann_leaf10/epsE             the single tree's matrix knnSearch with eps E
// The exact peers at recall 1 are the batch_k8 rows. FLANN's randomized forest (its
// search bounded by checks) has no row: it clears a visited-point bitset of the
// cloud's size for every query, and on the dragon answers more than ten times slower
// than the single trees at recall 0.99; peers_bench's approx rows measure it.
//
// large_k: one query (the dragon's first vertex) with k = the point count, on a built
// tree (wall time, as scipy's row); scipy's cKDTree.query with k = n, alone and with its build, is in
// scipy_bench.py.
//
//     peers_batch_bench --export_uniform=FILE   writes the 1M uniform cloud as flat
//                                               floats for scipy_bench.py, and exits
#include <algorithm>
#include <cmath>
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

#include <quorix/queries/batch_inside_volume.hpp>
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
#include "support/recall.hpp"

namespace {

using namespace quorix_bench;
using Quorix::vector3f;
using Quorix::Queries::nclosest;
using Policy = Quorix::BalancedSplitPolicy;
using Tree = Quorix::KdTree<vector3f, Policy>;
using Batch = Quorix::Queries::batch_nclosest<Tree>;
using SphereBatch = Quorix::Queries::batch_inside_volume<Tree>;
using Sphere = SphereBatch::sphere_type;
using sphere_rows = Quorix::Queries::batch_inside_volume_result;
namespace lanes = Quorix::Queries::detail;

const std::size_t batch_ks[] = {1, 8};
constexpr std::size_t check_queries = 4000;  // queries each agreement check answers
const std::size_t thread_counts[] = {1, 2};
const std::size_t sphere_counts[] = {16, 256};   // points inside a sphere on average
constexpr std::size_t sphere_sample_stride = 8;  // every 8th point: the sphere rows' sample
constexpr std::size_t approx_k = 8;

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

// Runs answer(share, begin, end) on `threads` contiguous shares of the queries
// [0, count), one a thread (std::thread), the caller's thread taking share 0: how a
// client spreads a loop of single searches over its threads.
template <class Answer>
void split_among_threads(std::size_t count, std::size_t threads, const Answer& answer) {
    const std::size_t share = (count + threads - 1) / threads;
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(answer, t, std::min(count, t * share), std::min(count, (t + 1) * share));
    answer(0, 0, std::min(count, share));
    for (auto& helper : helpers) helper.join();
}

// Quorix's approximate search: epsilon and a leaf budget (0: none).
struct approx_setting {
    float epsilon;
    std::uint64_t max_leaves;
};

// search_exact, or search_approx with `approx`.
batch_search quorix_batch(const Batch& batch, lanes::vector_lanes setting,
                          std::optional<approx_setting> approx = std::nullopt) {
    return [&batch, setting, approx](const std::vector<vector3f>& queries, std::size_t k, std::size_t threads,
                                     knn_rows* out) {
        const lanes_scope scope(setting);
        nclosest::options options(k);
        if (approx) {
            options.epsilon = approx->epsilon;
            if (approx->max_leaves > 0) options.max_leaves = approx->max_leaves;
        }
        auto found =
            approx ? batch.search_approx(queries, options, threads) : batch.search_exact(queries, options, threads);
        benchmark::DoNotOptimize(found.indices.data());
        if (out) {
            out->squared_distances = std::move(found.squared_distances);
            out->indices = std::move(found.indices);
        }
    };
}

// findNeighbors into a KNNResultSet for each query (with eps 0 exactly what knnSearch
// does), the queries split into one contiguous share per thread.
batch_search nanoflann_batch(const nanoflann_tree<vector3f>& peer, float eps = 0.0f) {
    auto ids = std::make_shared<std::vector<std::uint32_t>>();
    auto d2 = std::make_shared<std::vector<float>>();
    return
        [&peer, eps, ids, d2](const std::vector<vector3f>& queries, std::size_t k, std::size_t threads, knn_rows* out) {
            const std::size_t count = queries.size();
            ids->assign(count * k, 0);
            d2->assign(count * k, std::numeric_limits<float>::infinity());
            const nanoflann::SearchParams params(32, eps);
            split_among_threads(count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
                for (std::size_t q = begin; q < end; ++q) {
                    nanoflann::KNNResultSet<float, std::uint32_t> set(k);
                    set.init(ids->data() + q * k, d2->data() + q * k);
                    peer.index->findNeighbors(set, coordinates_of(queries[q]), params);
                }
            });
            benchmark::DoNotOptimize(ids->data());
            if (out) {
                out->squared_distances = *d2;
                out->indices.assign(ids->begin(), ids->end());
            }
        };
}

// The single tree's matrix knnSearch on `threads` cores, exact or with `eps`.
batch_search flann_batch(const flann_single<vector3f>& peer, float eps = 0.0f) {
    auto ids = std::make_shared<std::vector<std::size_t>>();
    auto d2 = std::make_shared<std::vector<float>>();
    return
        [&peer, eps, ids, d2](const std::vector<vector3f>& queries, std::size_t k, std::size_t threads, knn_rows* out) {
            const std::size_t count = queries.size();
            ids->assign(count * k, 0);
            d2->assign(count * k, std::numeric_limits<float>::infinity());
            const flann::Matrix<float> rows(const_cast<float*>(coordinates_of(queries.front())), count, 3,
                                            sizeof(vector3f));
            flann::Matrix<std::size_t> indices(ids->data(), count, k);
            flann::Matrix<float> distances(d2->data(), count, k);
            flann::SearchParams params(-1, eps, true);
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

// What a row times, made on each of its runs, outside the timing.
struct timed_batch {
    std::function<std::size_t()> run;  // the whole cloud's queries once; the points found (0: not counted)
    std::function<bool()> agrees;      // must hold before the timing (checked on the row's first run)
    // Figures measured on the row's first run, outside the timing (recall), as counters.
    std::function<std::map<std::string, double>()> measure;
    bool counts_found = false;  // record found_per_query from `run`
};

// The avx2_lanes counter of a Quorix row running with `quorix_lanes`; -1 (none) for the peers.
int avx2_counter(std::optional<lanes::vector_lanes> quorix_lanes) {
    if (!quorix_lanes) return -1;
    return *quorix_lanes == lanes::vector_lanes::sse2 ? 0 : static_cast<int>(lanes::use_avx2_lanes());
}

// Registers `row`, a batch over every point of `cloud` on `threads` threads;
// items_per_second is queries per second of wall time.
void register_row(const Cloud& cloud, const std::string& row, std::size_t threads, int avx2,
                  std::function<timed_batch()> make) {
    const auto body = [cloud, row, threads, avx2, make](benchmark::State& state) {
        const std::size_t queries = cloud.points().size();
        if (queries == 0) {
            state.SkipWithError("no points: the dragon comes with scripts/bench.sh");
            return;
        }
        if (flann_row_lacks_threads(row, threads)) {
            state.SkipWithError("built without OpenMP: FLANN would answer on one thread");
            return;
        }
        const timed_batch batch = make();
        if (batch.agrees && !agrees(row, batch.agrees)) {
            state.SkipWithError("results differ from Quorix's");
            return;
        }
        static std::map<std::string, std::map<std::string, double>> measured;
        if (batch.measure && !measured.count(row)) measured[row] = batch.measure();
        std::size_t found = 0;
        for (auto _ : state) found = batch.run();
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries));
        state.counters["threads"] = static_cast<double>(threads);
        if (avx2 >= 0) state.counters["avx2_lanes"] = avx2;
        if (batch.counts_found)
            state.counters["found_per_query"] = static_cast<double>(found) / static_cast<double>(queries);
        for (const auto& figure : measured[row]) state.counters[figure.first] = figure.second;
    };
    benchmark::RegisterBenchmark(row.c_str(), body)->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::string threads_setting(std::size_t threads) { return "threads" + std::to_string(threads); }

// `quorix_lanes`: for Quorix rows, the lanes they run with (their avx2_lanes counter);
// peers pass nothing.
void register_batch(const Cloud& cloud, const std::string& library, std::function<batch_search()> make,
                    std::optional<lanes::vector_lanes> quorix_lanes = std::nullopt) {
    for (std::size_t k : batch_ks) {
        for (std::size_t threads : thread_counts) {
            const std::string row =
                "batch_k" + std::to_string(k) + "/" + cloud.name + "/" + library + "/" + threads_setting(threads);
            register_row(cloud, row, threads, avx2_counter(quorix_lanes), [cloud, make, k, threads] {
                const batch_search search = make();
                timed_batch batch;
                batch.run = [points = &cloud.points(), search, k, threads] {
                    search(*points, k, threads, nullptr);
                    return std::size_t{0};
                };
                batch.agrees = [cloud, search, k, threads] { return same_as_quorix(cloud, search, k, threads); };
                return batch;
            });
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

// ---- sphere batches: every point the centre of a sphere ----

// Answers every sphere of `spheres` on `threads` threads and returns how many points it
// found; fills `out` when not null (caller's indices, one run a sphere in sphere order).
using sphere_search =
    std::function<std::size_t(const std::vector<Sphere>& spheres, std::size_t threads, sphere_rows* out)>;

// The sphere batch object of the default tree, made once per cloud.
const SphereBatch& cached_sphere_batch(const Cloud& cloud) {
    static std::map<std::string, std::unique_ptr<const SphereBatch>> cache;
    auto& slot = cache[cloud.name];
    if (!slot) slot.reset(new SphereBatch(cached_tree<Policy>(cloud.points())));
    return *slot;
}

std::vector<Sphere> spheres_around(const std::vector<vector3f>& centres, float squared_radius) {
    std::vector<Sphere> spheres(centres.size());
    for (std::size_t i = 0; i < centres.size(); ++i) {
        spheres[i].center = centres[i];
        spheres[i].radius = std::sqrt(squared_radius);
        spheres[i].squared_radius = squared_radius;
    }
    return spheres;
}

// Every sphere_sample_stride-th point of the cloud: where the radii are calibrated and
// the sphere rows checked.
std::vector<vector3f> sample_centres(const Cloud& cloud) {
    std::vector<vector3f> centres;
    const auto& points = cloud.points();
    for (std::size_t i = 0; i < points.size(); i += sphere_sample_stride) centres.push_back(points[i]);
    return centres;
}

// The squared radius at which the spheres around the sample centres hold `count` points
// on average (each its centre included): the smallest float reaching that mean, found
// by bisection.
float squared_radius_for(const Cloud& cloud, std::size_t count) {
    static std::map<std::pair<std::string, std::size_t>, float> cache;
    const auto key = std::make_pair(cloud.name, count);
    if (cache.count(key)) return cache[key];
    const SphereBatch& batch = cached_sphere_batch(cloud);
    const std::vector<vector3f> centres = sample_centres(cloud);
    const auto enough = [&](float r2) {
        return batch.search(spheres_around(centres, r2)).indices.size() >= count * centres.size();
    };
    float low = 0.0f, high = 1e-12f;  // the mean at `low` falls short, at `high` reaches count
    while (!enough(high)) {
        low = high;
        high *= 4.0f;
    }
    for (float middle = low + (high - low) / 2; middle > low && middle < high; middle = low + (high - low) / 2)
        (enough(middle) ? high : low) = middle;
    return cache[key] = high;
}

// Each run of `rows` sorted: the point sets, whatever order a library finds them in.
void sort_runs(sphere_rows& rows) {
    for (std::size_t q = 0; q + 1 < rows.offsets.size(); ++q)
        std::sort(rows.indices.begin() + static_cast<std::ptrdiff_t>(rows.offsets[q]),
                  rows.indices.begin() + static_cast<std::ptrdiff_t>(rows.offsets[q + 1]));
}

// Quorix's point sets for the sample spheres (one thread), each run sorted.
const sphere_rows& sphere_reference(const Cloud& cloud, std::size_t count) {
    static std::map<std::pair<std::string, std::size_t>, sphere_rows> cache;
    auto& rows = cache[std::make_pair(cloud.name, count)];
    if (rows.offsets.empty()) {
        rows =
            cached_sphere_batch(cloud).search(spheres_around(sample_centres(cloud), squared_radius_for(cloud, count)));
        sort_runs(rows);
    }
    return rows;
}

// Same point set for every sample sphere as Quorix's batch on one thread (the same
// count and the same sorted indices), and every point within the sphere (its squared
// distance from the centre at most the squared radius).
bool same_points_as_quorix(const Cloud& cloud, std::size_t count, const sphere_search& search, std::size_t threads) {
    const auto& points = cloud.points();
    const std::vector<vector3f> centres = sample_centres(cloud);
    const float r2 = squared_radius_for(cloud, count);
    sphere_rows got;
    search(spheres_around(centres, r2), threads, &got);
    sort_runs(got);
    const sphere_rows& expected = sphere_reference(cloud, count);
    if (got.offsets != expected.offsets || got.indices != expected.indices) return false;
    for (std::size_t q = 0; q < centres.size(); ++q)
        for (std::uint64_t i = got.offsets[q]; i < got.offsets[q + 1]; ++i)
            if (squared_distance(centres[q], points[got.indices[i]]) > r2) return false;
    return true;
}

sphere_search quorix_spheres(const SphereBatch& batch) {
    return [&batch](const std::vector<Sphere>& spheres, std::size_t threads, sphere_rows* out) {
        auto found = batch.search(spheres, threads);
        benchmark::DoNotOptimize(found.indices.data());
        const std::size_t total = found.indices.size();
        if (out) *out = std::move(found);
        return total;
    };
}

// radiusSearch (unsorted) in a loop, the spheres split into one contiguous share per
// thread; each share keeps what it finds, as a caller keeping the batch's answer would:
// the indices one after another (nanoflann's 32-bit ones) and each sphere's count.
// nanoflann keeps the points strictly closer than its radius, Quorix's sphere those
// inside or on it: nanoflann is given the next float above the squared radius, so both
// find the closed ball.
sphere_search nanoflann_spheres(const nanoflann_tree<vector3f>& peer) {
    struct share_rows {
        std::vector<std::pair<std::uint32_t, float>> matches;
        std::vector<std::uint32_t> indices;
    };
    auto shares = std::make_shared<std::vector<share_rows>>();
    auto counts = std::make_shared<std::vector<std::uint64_t>>();
    return [&peer, shares, counts](const std::vector<Sphere>& spheres, std::size_t threads, sphere_rows* out) {
        const std::size_t count = spheres.size();
        shares->resize(threads);
        counts->assign(count, 0);
        const nanoflann::SearchParams unsorted(32, 0.0f, false);
        split_among_threads(count, threads, [&](std::size_t t, std::size_t begin, std::size_t end) {
            share_rows& share = (*shares)[t];
            share.indices.clear();
            for (std::size_t q = begin; q < end; ++q) {
                const float radius = std::nextafter(spheres[q].squared_radius, std::numeric_limits<float>::infinity());
                (*counts)[q] =
                    peer.index->radiusSearch(coordinates_of(spheres[q].center), radius, share.matches, unsorted);
                for (const auto& m : share.matches) share.indices.push_back(m.first);
            }
        });
        std::size_t total = 0;
        for (const share_rows& share : *shares) {
            benchmark::DoNotOptimize(share.indices.data());
            total += share.indices.size();
        }
        if (out) {
            out->offsets.assign(1, 0);
            for (std::uint64_t n : *counts) out->offsets.push_back(out->offsets.back() + n);
            out->indices.clear();
            for (const share_rows& share : *shares)
                out->indices.insert(out->indices.end(), share.indices.begin(), share.indices.end());
        }
        return total;
    };
}

// The sphere rows of one library at every sphere size and thread count.
void register_sphere(const Cloud& cloud, const std::string& library, std::function<sphere_search()> make,
                     std::optional<lanes::vector_lanes> quorix_lanes = std::nullopt) {
    for (std::size_t count : sphere_counts) {
        for (std::size_t threads : thread_counts) {
            const std::string row = "batch_sphere_" + std::to_string(count) + "/" + cloud.name + "/" + library + "/" +
                                    threads_setting(threads);
            register_row(cloud, row, threads, avx2_counter(quorix_lanes), [cloud, make, count, threads] {
                const sphere_search search = make();
                auto spheres = std::make_shared<const std::vector<Sphere>>(
                    spheres_around(cloud.points(), squared_radius_for(cloud, count)));
                timed_batch batch;
                batch.run = [spheres, search, threads] { return search(*spheres, threads, nullptr); };
                batch.agrees = [cloud, search, count, threads] {
                    return same_points_as_quorix(cloud, count, search, threads);
                };
                batch.counts_found = true;
                return batch;
            });
        }
    }
}

void register_spheres(const Cloud& cloud, const std::vector<std::size_t>& leaves) {
    register_sphere(
        cloud, "quorix", [cloud] { return quorix_spheres(cached_sphere_batch(cloud)); },
        lanes::vector_lanes::automatic);
    for (std::size_t leaf : leaves)
        register_sphere(cloud, "nanoflann_leaf" + std::to_string(leaf),
                        [cloud, leaf] { return nanoflann_spheres(cached_nanoflann(cloud.points(), leaf)); });
}

// ---- approximate k-nearest batches: queries per second at a recall ----

// The exact approx_k nearest of every point of the cloud (Quorix's exact batch), each
// query's indices sorted: what the recall is measured against.
const std::vector<std::uint64_t>& approx_truth(const Cloud& cloud) {
    static std::map<std::string, std::vector<std::uint64_t>> cache;
    auto& truth = cache[cloud.name];
    if (truth.empty()) {
        truth = cached_batch(cloud, false).search_exact(cloud.points(), nclosest::options(approx_k), 1).indices;
        sort_rows(truth, approx_k);
    }
    return truth;
}

// The share of the true approx_k nearest that `search` finds over the whole cloud.
double recall_of(const Cloud& cloud, const batch_search& search, std::size_t threads) {
    const auto& points = cloud.points();
    const auto& truth = approx_truth(cloud);
    knn_rows got;
    search(points, approx_k, threads, &got);
    std::size_t found = 0;
    for (std::size_t q = 0; q < points.size(); ++q) {
        const auto first = got.indices.begin() + static_cast<std::ptrdiff_t>(q * approx_k);
        found += hits(truth, approx_k, q, std::vector<std::uint64_t>(first, first + approx_k));
    }
    return static_cast<double>(found) / static_cast<double>(points.size() * approx_k);
}

// The approximate rows of one library at one setting, at every thread count; each
// records its recall.
void register_approx(const Cloud& cloud, const std::string& library, const std::string& setting,
                     std::function<batch_search()> make,
                     std::optional<lanes::vector_lanes> quorix_lanes = std::nullopt) {
    for (std::size_t threads : thread_counts) {
        const std::string row = "batch_approx_k" + std::to_string(approx_k) + "/" + cloud.name + "/" + library + "/" +
                                setting + "/" + threads_setting(threads);
        register_row(cloud, row, threads, avx2_counter(quorix_lanes), [cloud, make, threads] {
            const batch_search search = make();
            timed_batch batch;
            batch.run = [points = &cloud.points(), search, threads] {
                search(*points, approx_k, threads, nullptr);
                return std::size_t{0};
            };
            batch.measure = [cloud, search, threads] {
                return std::map<std::string, double>{{"recall", recall_of(cloud, search, threads)}};
            };
            return batch;
        });
    }
}

// Each library at the fastest of its settings reaching recall 0.99 on the dragon (the
// recall of every setting is fixed by the data: the searches are deterministic and
// find the same points on any thread count); Quorix at its best leaf budget and its
// best epsilon.
void register_approxes(const Cloud& cloud) {
    constexpr lanes::vector_lanes automatic = lanes::vector_lanes::automatic;
    const auto quorix = [cloud](approx_setting setting) {
        return [cloud, setting] { return quorix_batch(cached_batch(cloud, false), automatic, setting); };
    };
    register_approx(cloud, "quorix", "leaves4", quorix(approx_setting{0.0f, 4}), automatic);
    register_approx(cloud, "quorix", "eps1", quorix(approx_setting{1.0f, 0}), automatic);
    register_approx(cloud, "nanoflann_leaf10", "eps0.25",
                    [cloud] { return nanoflann_batch(cached_nanoflann(cloud.points(), 10), 0.25f); });
    register_approx(cloud, "flann_leaf10", "eps0.25",
                    [cloud] { return flann_batch(cached_flann_single(cloud.points(), 10), 0.25f); });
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
    register_spheres(Cloud{"dragon", dragon_3d}, {10, 32});
    register_approxes(Cloud{"dragon", dragon_3d});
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
