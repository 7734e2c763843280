// Exact k = 8 in 8 and 16 dimensions (200k uniform points): Quorix's balanced and
// highest-variance split policies, each on a tree in the cloud's order and on a
// leaf-ordered one (points stored, and allocated, in leaf order; indices mapped back
// to the cloud's), beside FLANN's single kd-tree and two brute-force
// scans of the same arithmetic, a scalar one and one measuring four points per SSE2
// step (support/vector_scan.hpp). In 16-D a tree visits most of its leaves, so a scan
// is the peer to beat. Every row first checks that it finds the squared distances
// Quorix's balanced tree finds, and that each index it returns is a point at its
// distance; bench/report.py merges these rows with peers_bench's.
//
// Names are nd_k8/dataset/library (quorix_POLICY[_leaf_order], flann_leafL, scan,
// scan_sse2); items_per_second is queries per second.
//
// nd_batch_k8/uniform_16d/library/threadsT: whole batches in 16-D on 1 and 2 threads, the
// same 200k points and 2,000 queries drawn from the same distribution (uniform in the
// unit cube, the first 2,000 of the per-query rows' query generator); items_per_second
// is queries per second of wall time.
//   quorix_leaf_order       batch_nclosest::search_exact on the balanced leaf-ordered
//                           tree (made once, outside the timing), indices mapped back
//   quorix_leaf_order_leaf256  the same on a tree of leaves of up to 256 points
//   ..._sse2                the same forced to SSE2 lanes (set_vector_lanes around each
//                           batch, automatic again after it)
//   flann_leafL             FLANN's matrix knnSearch with SearchParams::cores = threads
//                           (OpenMP), the queries as one float matrix made beforehand
//   scan_sse2, scan_avx2    the brute-force scans measuring four and eight points a
//                           step, the queries split into one contiguous share per thread
//                           (std::thread); scan_avx2 only where the processor has AVX2.
//                           The program's loops start on 64-byte lines (CMakeLists.txt):
//                           the SSE2 scan's inner loop is 33 bytes, and where it straddled
//                           two lines it ran 1.6x slower, moving with unrelated edits.
// Every batch row first checks its first 100 rows against a scalar brute-force scan:
// the same squared distances, and every index a point at its distance.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/queries/detail/vector_lanes.hpp>
#include <quorix/quorix.hpp>

#include "support/agreement.hpp"
#include "support/datasets.hpp"
#include "support/flann_adaptor.hpp"
#include "support/lanes_scope.hpp"
#include "support/leaf_ordered.hpp"
#include "support/vector_scan.hpp"

namespace {

using namespace quorix_bench;
using Quorix::vectorNf;
using Quorix::Queries::nclosest;

constexpr std::size_t nd_k = 8;
constexpr std::size_t nd_count = 200000;
constexpr std::size_t check_queries = 20;
const std::size_t peer_leaves[] = {10, 32};

struct Dataset {
    std::string name;
    std::size_t dimension;
    std::size_t query_count;  // per iteration

    const std::vector<vectorNf>& points() const { return uniform_nd(dimension, nd_count); }
    std::vector<vectorNf> queries(std::size_t count) const {
        const auto& all = uniform_nd_queries(dimension, query_count);
        return std::vector<vectorNf>(all.begin(),
                                     all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
    }
};

// One query's k nearest: squared distances ascending, the point indices beside them.
struct found_points {
    std::vector<float> squared_distances;
    std::vector<std::uint64_t> indices;
};
using knn_search = std::function<void(const vectorNf& query, found_points& out)>;

// On a leaf-ordered tree, `index_map` takes the tree's indices back to the cloud's.
template <class Policy>
knn_search quorix_search(const Quorix::KdTree<vectorNf, Policy>& tree,
                         const std::vector<std::uint64_t>* index_map = nullptr) {
    auto result = std::make_shared<Quorix::Queries::neighborhood<vectorNf>>();
    auto stack = std::make_shared<Quorix::TraversalStack<vectorNf>>();
    return [&tree, index_map, result, stack](const vectorNf& q, found_points& out) {
        result->clear();
        nclosest::search_exact(tree, q, nclosest::options(nd_k), *result, *stack);
        out.squared_distances.clear();
        out.indices.clear();
        for (const auto& r : *result) {
            out.squared_distances.push_back(r.squared_distance);
            out.indices.push_back(index_map ? (*index_map)[r.index] : r.index);
        }
    };
}

knn_search flann_search(const flann_single<vectorNf>& peer) {
    auto set = std::make_shared<flann::KNNSimpleResultSet<float>>(nd_k);
    auto ids = std::make_shared<std::vector<std::size_t>>(nd_k);
    return [&peer, set, ids](const vectorNf& q, found_points& out) {
        set->clear();
        peer.index->findNeighbors(*set, coordinates_of(q), flann::SearchParams(-1, 0.0f, false));
        out.squared_distances.resize(set->size());
        set->copy(ids->data(), out.squared_distances.data(), set->size());
        out.indices.assign(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(set->size()));
    };
}

knn_search scalar_scan(const std::vector<vectorNf>& points) {
    return [&points](const vectorNf& q, found_points& out) {
        out.squared_distances.assign(nd_k, std::numeric_limits<float>::infinity());
        out.indices.assign(nd_k, points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float d = squared_distance(points[i], q);
            if (!(d < out.squared_distances.back())) continue;
            std::size_t j = nd_k - 1;
            for (; j > 0 && out.squared_distances[j - 1] > d; --j) {
                out.squared_distances[j] = out.squared_distances[j - 1];
                out.indices[j] = out.indices[j - 1];
            }
            out.squared_distances[j] = d;
            out.indices[j] = i;
        }
    };
}

knn_search sse2_scan(const std::vector<vectorNf>& points) {
    auto scan = std::make_shared<vector_scan<vectorNf>>(points);
    auto found = std::make_shared<scan_result>();
    return [scan, found](const vectorNf& q, found_points& out) {
        scan->search(q, nd_k, *found);
        out.squared_distances = found->distances;
        out.indices = found->indices;
    };
}

// The balanced tree's distances for the check queries, and each index a point at its
// distance.
bool same_as_quorix(const Dataset& data, const knn_search& search) {
    const auto& points = data.points();
    const knn_search reference = quorix_search(cached_tree<Quorix::BalancedSplitPolicy>(points));
    found_points expected, got;
    for (const vectorNf& q : data.queries(check_queries)) {
        reference(q, expected);
        search(q, got);
        if (got.squared_distances != expected.squared_distances || got.indices.size() != got.squared_distances.size())
            return false;
        for (std::size_t j = 0; j < got.indices.size(); ++j)
            if (got.indices[j] >= points.size() ||
                squared_distance(q, points[got.indices[j]]) != got.squared_distances[j])
                return false;
    }
    return true;
}

void register_row(const Dataset& data, const std::string& library, std::function<knn_search()> make) {
    const std::string row = "nd_k8/" + data.name + "/" + library;
    benchmark::RegisterBenchmark(row.c_str(), [data, make, row](benchmark::State& state) {
        const knn_search search = make();
        if (!agrees(row, [&] { return same_as_quorix(data, search); })) {
            state.SkipWithError("results differ from Quorix's");
            return;
        }
        const auto queries = data.queries(data.query_count);
        found_points found;
        for (auto _ : state) {
            for (const vectorNf& q : queries) {
                search(q, found);
                benchmark::DoNotOptimize(found.squared_distances.data());
            }
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
    });
}

template <class Policy>
void register_quorix(const Dataset& data, const std::string& policy) {
    register_row(data, "quorix_" + policy, [data] { return quorix_search(cached_tree<Policy>(data.points())); });
    register_row(data, "quorix_" + policy + "_leaf_order", [data] {
        const auto& ordered = cached_leaf_ordered_tree<Policy>(data.points());
        return quorix_search(ordered.tree, &ordered.source_index);
    });
}

void register_dataset(const Dataset& data) {
    register_quorix<Quorix::BalancedSplitPolicy>(data, "balanced");
    register_quorix<Quorix::BalancedHighestVarianceSplitPolicy>(data, "variance");
    for (std::size_t leaf : peer_leaves)
        register_row(data, "flann_leaf" + std::to_string(leaf),
                     [data, leaf] { return flann_search(cached_flann_single(data.points(), leaf)); });
    register_row(data, "scan", [data] { return scalar_scan(data.points()); });
    register_row(data, "scan_sse2", [data] { return sse2_scan(data.points()); });
}

// ---- batches ----

constexpr std::size_t batch_dimension = 16;
constexpr std::size_t batch_queries = 2000;
// Quorix's batch trees: the default leaf size, and a larger one suited to 16-D. There a
// query visits about a third of the default tree's leaves, and larger leaves trade
// those box tests and descents for measuring more points, which the lanes do fastest.
const std::size_t batch_leaves[] = {Quorix::default_max_leaf_size, 256};
constexpr std::size_t batch_check = 100;  // rows checked against the scalar scan
const std::size_t thread_counts[] = {1, 2};
namespace lanes = Quorix::Queries::detail;

// A batch of queries, as points and as one row-major float matrix (for FLANN).
struct nd_queries {
    std::vector<vectorNf> points;
    std::vector<float> matrix;

    explicit nd_queries(std::vector<vectorNf> q) : points(std::move(q)) {
        for (const vectorNf& p : points)
            matrix.insert(matrix.end(), coordinates_of(p), coordinates_of(p) + batch_dimension);
    }
};

// nd_k slots per query, row by row, ascending; the filler past a row's count is +inf.
struct knn_rows {
    std::vector<float> squared_distances;
    std::vector<std::uint64_t> indices;
};
using batch_search = std::function<void(const nd_queries& queries, std::size_t threads, knn_rows& out)>;

// Runs answer(begin, end) on one contiguous share of [0, count) per thread.
template <class Answer>
void split_queries(std::size_t count, std::size_t threads, Answer answer) {
    const std::size_t share = (count + threads - 1) / threads;
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(answer, std::min(count, t * share), std::min(count, (t + 1) * share));
    answer(std::size_t{0}, std::min(count, share));
    for (auto& helper : helpers) helper.join();
}

const std::vector<vectorNf>& batch_points() { return uniform_nd(batch_dimension, nd_count); }

using LeafOrderedBatch = Quorix::Queries::batch_nclosest<Quorix::KdTree<vectorNf, Quorix::BalancedSplitPolicy>>;

const LeafOrderedBatch& cached_batch(const std::vector<vectorNf>& points, std::size_t max_leaf_size) {
    static std::map<std::size_t, std::unique_ptr<const LeafOrderedBatch>> batches;
    auto& batch = batches[max_leaf_size];
    if (!batch) {
        const auto& ordered = cached_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(points, max_leaf_size);
        batch.reset(new LeafOrderedBatch(ordered.tree, ordered.source_index));
    }
    return *batch;
}

batch_search quorix_batch(const LeafOrderedBatch& batch, lanes::vector_lanes setting) {
    return [&batch, setting](const nd_queries& queries, std::size_t threads, knn_rows& out) {
        const lanes_scope scope(setting);
        auto found = batch.search_exact(queries.points, nclosest::options(nd_k), threads);
        out.squared_distances = std::move(found.squared_distances);
        out.indices = std::move(found.indices);
    };
}

batch_search flann_batch(const flann_single<vectorNf>& peer) {
    auto ids = std::make_shared<std::vector<std::size_t>>();
    return [&peer, ids](const nd_queries& queries, std::size_t threads, knn_rows& out) {
        const std::size_t count = queries.points.size();
        ids->assign(count * nd_k, 0);
        out.squared_distances.assign(count * nd_k, std::numeric_limits<float>::infinity());
        const flann::Matrix<float> rows(const_cast<float*>(queries.matrix.data()), count, batch_dimension);
        flann::Matrix<std::size_t> indices(ids->data(), count, nd_k);
        flann::Matrix<float> distances(out.squared_distances.data(), count, nd_k);
        flann::SearchParams params(-1, 0.0f, true);
        params.cores = static_cast<int>(threads);
        peer.index->knnSearch(rows, indices, distances, nd_k, params);
        out.indices.assign(ids->begin(), ids->end());
    };
}

// A scan (vector_scan or vector_scan_avx2) over every query, one share per thread.
template <class Scan>
batch_search scan_batch(const std::vector<vectorNf>& points) {
    auto scan = std::make_shared<const Scan>(points);
    return [scan](const nd_queries& queries, std::size_t threads, knn_rows& out) {
        const std::size_t count = queries.points.size();
        out.squared_distances.assign(count * nd_k, std::numeric_limits<float>::infinity());
        out.indices.assign(count * nd_k, 0);
        split_queries(count, threads, [&](std::size_t begin, std::size_t end) {
            scan_result found;
            for (std::size_t q = begin; q < end; ++q) {
                scan->search(queries.points[q], nd_k, found);
                std::copy(found.distances.begin(), found.distances.end(), out.squared_distances.begin() + q * nd_k);
                std::copy(found.indices.begin(), found.indices.end(), out.indices.begin() + q * nd_k);
            }
        });
    };
}

// The first batch_check rows against the scalar scan: the same squared distances
// (rows ascending), every index a point at its distance.
bool same_as_scan(const std::vector<vectorNf>& points, const nd_queries& queries, const batch_search& search,
                  std::size_t threads) {
    const nd_queries sample(std::vector<vectorNf>(
        queries.points.begin(),
        queries.points.begin() + static_cast<std::ptrdiff_t>(std::min(batch_check, queries.points.size()))));
    knn_rows got;
    search(sample, threads, got);
    if (got.squared_distances.size() != sample.points.size() * nd_k ||
        got.indices.size() != got.squared_distances.size())
        return false;
    const knn_search oracle = scalar_scan(points);
    found_points expected;
    for (std::size_t q = 0; q < sample.points.size(); ++q) {
        oracle(sample.points[q], expected);
        for (std::size_t j = 0; j < nd_k; ++j) {
            const std::size_t slot = q * nd_k + j;
            if (got.squared_distances[slot] != expected.squared_distances[j]) return false;
            if (got.indices[slot] >= points.size() ||
                squared_distance(sample.points[q], points[got.indices[slot]]) != got.squared_distances[slot])
                return false;
        }
    }
    return true;
}

// `available`: whether the row can run here (the AVX2 scan needs the processor's AVX2).
void register_batch(
    const std::string& library, std::function<batch_search()> make,
    std::function<bool()> available = [] { return true; }) {
    for (std::size_t threads : thread_counts) {
        const std::string row = "nd_batch_k8/uniform_16d/" + library + "/threads" + std::to_string(threads);
        benchmark::RegisterBenchmark(
            row.c_str(),
            [make, row, threads, available](benchmark::State& state) {
                if (!available()) {
                    state.SkipWithError("no AVX2 on this processor");
                    return;
                }
                if (flann_row_lacks_threads(row, threads)) {
                    state.SkipWithError("built without OpenMP: FLANN would answer on one thread");
                    return;
                }
                const auto& points = batch_points();
                static const nd_queries queries(uniform_nd_queries(batch_dimension, batch_queries));
                const batch_search search = make();
                if (!agrees(row, [&] { return same_as_scan(points, queries, search, threads); })) {
                    state.SkipWithError("results differ from a brute-force scan's");
                    return;
                }
                knn_rows found;
                for (auto _ : state) {
                    search(queries, threads, found);
                    benchmark::DoNotOptimize(found.squared_distances.data());
                    benchmark::ClobberMemory();
                }
                state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.points.size()));
                state.counters["threads"] = static_cast<double>(threads);
                if (row.find("/quorix") != std::string::npos)
                    state.counters["avx2_lanes"] =
                        row.find("_sse2/") == std::string::npos && lanes::use_avx2_lanes() ? 1 : 0;
            })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void register_batches() {
    for (std::size_t leaf : batch_leaves) {
        const std::string name =
            "quorix_leaf_order" + (leaf == Quorix::default_max_leaf_size ? "" : "_leaf" + std::to_string(leaf));
        register_batch(
            name, [leaf] { return quorix_batch(cached_batch(batch_points(), leaf), lanes::vector_lanes::automatic); });
        register_batch(name + "_sse2",
                       [leaf] { return quorix_batch(cached_batch(batch_points(), leaf), lanes::vector_lanes::sse2); });
    }
    for (std::size_t leaf : peer_leaves)
        register_batch("flann_leaf" + std::to_string(leaf),
                       [leaf] { return flann_batch(cached_flann_single(batch_points(), leaf)); });
    register_batch("scan_sse2", [] { return scan_batch<vector_scan<vectorNf>>(batch_points()); });
#ifdef QUORIX_BENCH_AVX2_SCAN
    register_batch(
        "scan_avx2", [] { return scan_batch<vector_scan_avx2<vectorNf>>(batch_points()); },
        [] { return vector_scan_avx2<vectorNf>::available(); });
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // 16-D trees visit most of their leaves: 100 queries per iteration there.
    register_dataset(Dataset{"uniform_8d", 8, 1000});
    register_dataset(Dataset{"uniform_16d", 16, 100});
    register_batches();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
