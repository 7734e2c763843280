// Approximate k-nearest search: Quorix's priority search (epsilon and a leaf budget)
// against nanoflann's approximate search (eps) on the same 1M 3-D points and the same
// 100,000 queries, single-threaded, k = 8. One iteration answers every query;
// items_per_second is queries per second, and the recall counter is the share of the
// true k nearest (by exact search) that a configuration returns.
//
// search_approx descends into the first child when the query lies above the split
// value, so its first descent reaches the query's own leaf on upper-first trees. Each
// configuration runs on the default lower-first tree and, with `mirrored`, on a copy
// of it whose inner nodes have their children swapped: an upper-first tree with the
// same splits and leaves, so that the two rows differ in the child order alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/quorix.hpp>

#include "support/datasets.hpp"
#include "support/nanoflann_adaptor.hpp"

namespace {

using Quorix::vector3f;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;
using namespace quorix_bench;
using Tree = Quorix::KdTree<vector3f, Quorix::BalancedSplitPolicy>;
using Node = Tree::node_type;

constexpr std::size_t k = 8;
constexpr std::size_t nanoflann_leaf = 10;

const std::vector<vector3f>& points_of(Shape shape) { return shape == Shape::uniform ? uniform_3d() : clustered_3d(); }
const std::vector<vector3f>& queries_of(Shape shape) {
    return shape == Shape::uniform ? uniform_3d_queries() : clustered_3d_queries();
}

// A tree with the nodes of `original` and the children of every inner node swapped.
struct MirroredTree {
    std::vector<Node> nodes;
    Tree tree;

    explicit MirroredTree(const Tree& original) : nodes(original.owned_nodes()) {
        const Node* base = original.owned_nodes().data();
        for (std::size_t i = 1; i < nodes.size(); ++i) {
            Node& node = nodes[i];
            if (!node.first_child) continue;
            const Node* first = nodes.data() + (node.first_child - base);
            node.first_child = nodes.data() + (node.second_child - base);
            node.second_child = first;
        }
        if (nodes[0].first_child) nodes[0].first_child = nodes.data() + (nodes[0].first_child - base);
        tree.header = nodes.data();
        tree.points = original.points;
    }
};

const Tree& tree_for(Shape shape, bool mirrored) {
    const Tree& built = cached_tree<Quorix::BalancedSplitPolicy>(points_of(shape));
    if (!mirrored) return built;
    static std::vector<std::unique_ptr<MirroredTree>> cache(2);
    auto& slot = cache[static_cast<std::size_t>(shape)];
    if (!slot) slot.reset(new MirroredTree(built));
    return slot->tree;
}

// The true k nearest indices of every query, sorted, k per query.
const std::vector<std::uint32_t>& truth_for(Shape shape) {
    static std::vector<std::vector<std::uint32_t>> cache(2);
    auto& truth = cache[static_cast<std::size_t>(shape)];
    if (truth.empty()) {
        const Tree& tree = tree_for(shape, false);
        const nclosest::options settings(k);
        neighborhood<vector3f> result;
        Quorix::TraversalStack<vector3f> stack;
        for (const vector3f& q : queries_of(shape)) {
            result.clear();
            nclosest::search_exact(tree, q, settings, result, stack);
            const std::size_t first = truth.size();
            for (const auto& record : result) truth.push_back(static_cast<std::uint32_t>(record.index));
            truth.resize(first + k, std::numeric_limits<std::uint32_t>::max());
            std::sort(truth.begin() + static_cast<std::ptrdiff_t>(first), truth.end());
        }
    }
    return truth;
}

// Share of the true neighbours of query q among `ids` (k of them).
std::size_t hits(const std::vector<std::uint32_t>& truth, std::size_t q, std::uint32_t* ids) {
    std::sort(ids, ids + k);
    std::size_t found = 0;
    const std::uint32_t* t = truth.data() + q * k;
    for (std::size_t a = 0, b = 0; a < k && b < k;) {
        if (ids[a] == t[b]) {
            ++found;
            ++a;
            ++b;
        } else if (ids[a] < t[b]) {
            ++a;
        } else {
            ++b;
        }
    }
    return found;
}

// Args: shape, epsilon in hundredths, leaf budget (0: none), mirrored.
void quorix_approx(benchmark::State& state) {
    const Shape shape = static_cast<Shape>(state.range(0));
    const Tree& tree = tree_for(shape, state.range(3) != 0);
    const auto& queries = queries_of(shape);
    const auto& truth = truth_for(shape);
    nclosest::options settings(k);
    settings.epsilon = static_cast<float>(state.range(1)) / 100.0f;
    if (state.range(2) > 0) settings.max_leaves = static_cast<std::uint64_t>(state.range(2));

    neighborhood<vector3f> result;
    result.reserve(k);
    std::size_t found = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        result.clear();
        nclosest::search_approx(tree, queries[q], settings, result);
        std::uint32_t ids[k];
        std::fill(ids, ids + k, std::numeric_limits<std::uint32_t>::max() - 1);
        for (std::size_t i = 0; i < result.size(); ++i) ids[i] = static_cast<std::uint32_t>(result[i].index);
        found += hits(truth, q, ids);
    }

    for (auto _ : state) {
        for (const vector3f& q : queries) {
            result.clear();
            nclosest::search_approx(tree, q, settings, result);
            benchmark::DoNotOptimize(result.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
    state.counters["recall"] = static_cast<double>(found) / static_cast<double>(queries.size() * k);
}

// Args: shape, eps in hundredths.
void nanoflann_approx(benchmark::State& state) {
    const Shape shape = static_cast<Shape>(state.range(0));
    const auto& points = points_of(shape);
    const auto& queries = queries_of(shape);
    const auto& truth = truth_for(shape);
    const auto& peer = cached_nanoflann(points, nanoflann_leaf);
    const nanoflann::SearchParams params(32, static_cast<float>(state.range(1)) / 100.0f);

    std::uint32_t ids[k];
    float d2[k];
    const auto search = [&](const vector3f& q) {
        nanoflann::KNNResultSet<float, std::uint32_t> set(k);
        set.init(ids, d2);
        peer.index->findNeighbors(set, q.data, params);
    };
    std::size_t found = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        search(queries[q]);
        found += hits(truth, q, ids);
    }

    for (auto _ : state) {
        for (const vector3f& q : queries) {
            search(q);
            benchmark::DoNotOptimize(ids);
            benchmark::DoNotOptimize(d2);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
    state.counters["recall"] = static_cast<double>(found) / static_cast<double>(queries.size() * k);
}

void quorix_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t shape : {0, 1})
        for (std::int64_t mirrored : {0, 1})
            for (std::int64_t epsilon : {0, 50, 100})
                for (std::int64_t leaves : {1, 2, 4, 8, 0}) b->Args({shape, epsilon, leaves, mirrored});
    b->ArgNames({"clustered", "eps_pct", "max_leaves", "mirrored"})->Unit(benchmark::kMillisecond);
}

void nanoflann_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t shape : {0, 1})
        for (std::int64_t eps : {0, 50, 100, 200, 500}) b->Args({shape, eps});
    b->ArgNames({"clustered", "eps_pct"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(quorix_approx)->Apply(quorix_args);
BENCHMARK(nanoflann_approx)->Apply(nanoflann_args);

}  // namespace

BENCHMARK_MAIN();
