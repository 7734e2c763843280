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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/quorix.hpp>

#include "support/agreement.hpp"
#include "support/datasets.hpp"
#include "support/flann_adaptor.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    // 16-D trees visit most of their leaves: 100 queries per iteration there.
    register_dataset(Dataset{"uniform_8d", 8, 1000});
    register_dataset(Dataset{"uniform_16d", 16, 100});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
