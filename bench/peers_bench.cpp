// The comparison with the peers: Quorix, nanoflann and FLANN on the same clouds and the
// same queries, single-threaded. Every row first checks on a sample of queries that the
// libraries agree (same squared distances for k-nearest, same point sets for spheres)
// and fails the row otherwise. bench/report.py turns the JSON into docs/benchmarks.md.
//
// Names are work/dataset/library[/setting]; one iteration answers every query of the
// row, items_per_second is queries per second (points per second for builds).
//
// Quorix runs on its default tree (points in the caller's order) and, for exact and
// sphere rows, on the leaf-ordered tree of the same points (quorix_leaf_order: points
// stored in leaf order, indices mapped back to the caller's).
//
// Data: 1M uniform and clustered 3-D points, 1M uniform 2-D points, 200k uniform 16-D
// points. Work: exact k = 1, 8, 32; sphere search at radii holding about 16, 256 and
// 4,096 points (calibrated per cloud on sample queries); approximate k = 8 at several
// settings with the recall against the exact answer; build time and memory.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <quorix/quorix.hpp>

#include "support/agreement.hpp"
#include "support/datasets.hpp"
#include "support/flann_adaptor.hpp"
#include "support/leaf_ordered.hpp"
#include "support/nanoflann_adaptor.hpp"
#include "support/recall.hpp"

namespace {

using namespace quorix_bench;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;
using Policy = Quorix::BalancedSplitPolicy;

// Used for the Quorix trees in all the rows, the agreement checks, the radius calibration and the
// recall truth, so a change here shifts the reference as well as the timed rows.
const std::size_t quorix_leaf = Quorix::default_max_leaf_size;
// The exact and sphere rows run each peer once per leaf size. The build and approximate rows of
// the single-tree peers fix it at 10.
const std::size_t peer_leaves[] = {10, 32};
const std::size_t knn_ks[] = {1, 8, 32};
// Targets, not guarantees: squared_radius_for turns a count into one radius per cloud, and a given
// query may find more or fewer points.
const std::size_t sphere_counts[] = {16, 256, 4096};
// A compile-time constant because it sizes the plain arrays of the approximate rows. The row
// prefix there spells out the 8 as text, so the two must change together.
constexpr std::size_t approx_k = 8;

template <class P>
using Tree = Quorix::KdTree<P, Policy>;

// One cloud with its queries and the figures every row of it shares.
template <class P>
struct Dataset {
    // Part of every row name, and also the key of the radius and truth caches below. Two clouds of
    // the same point type must therefore have different names.
    std::string name;
    // Callables instead of vectors, because every benchmark lambda captures its Dataset by value:
    // the copy takes the callable and not the points. Registration never calls them; the rows do
    // so when they run. The vector returned must stay alive and unchanged while trees built on it
    // are in use.
    std::function<const std::vector<P>&()> points;
    std::function<const std::vector<P>&()> all_queries;
    std::size_t knn_queries;    // queries per iteration of a k-nearest row
    std::size_t sphere_budget;  // about this many points found per iteration of a sphere row
    std::size_t check_queries;  // queries each agreement check compares
    bool brute_force;           // add a brute-force scan to the exact rows

    // Copies the first count queries, or all of them when there are fewer. Being a prefix, the
    // queries checked for agreement are also among those a k-nearest row times, as long as
    // check_queries is no larger than knn_queries.
    std::vector<P> queries(std::size_t count) const {
        const auto& all = all_queries();
        return std::vector<P>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
    }
    // Keeps the work of one iteration similar across radii. With 20,000 queries and a budget of
    // 1,600,000, a count of 16 allows 100,000 and is capped at 20,000, 256 gives 6,250 and 4,096
    // gives 390. The floor of 16 keeps a small budget from leaving almost no spheres.
    std::size_t sphere_queries(std::size_t count) const {
        return std::max<std::size_t>(16, std::min(knn_queries, sphere_budget / count));
    }
};

template <class P>
std::size_t dimension_of(const P& p) {
    return Quorix::detail::point_traits<P>::dimension(p);
}

// ---- exact k-nearest: squared distances in ascending order, per library ----

template <class P>
std::vector<float> quorix_distances(const Tree<P>& tree, const P& q, std::size_t k) {
    // Serves the checks and the radius calibration, never a timed loop, so a fresh result and
    // stack per call do no harm. The result comes back nearest first, which the element-by-element
    // comparison and the use of back() in squared_radius_for rely on.
    nclosest::options settings(k);
    neighborhood<P> result;
    Quorix::TraversalStack<P> stack;
    nclosest::search_exact(tree, q, settings, result, stack);
    std::vector<float> d;
    for (const auto& r : result) d.push_back(r.squared_distance);
    return d;
}
template <class P>
std::vector<float> nanoflann_distances(const nanoflann_tree<P>& peer, const P& q, std::size_t k) {
    std::vector<std::uint32_t> ids(k);
    std::vector<float> d(k);
    // knnSearch returns how many neighbours it found, so the resize drops the unfilled slots when
    // the cloud holds fewer than k points.
    d.resize(peer.index->knnSearch(coordinates_of(q), k, ids.data(), d.data()));
    return d;
}
template <class P, class Index>
std::vector<float> flann_distances(const flann_tree<P, Index>& peer, const P& q, std::size_t k) {
    // This result set inserts in ascending order of distance as the search goes, so the list needs
    // no sort even though the search parameters ask for none.
    flann::KNNSimpleResultSet<float> set(k);
    // A check count of -1 lifts the limit on visited leaves and an epsilon of 0 allows no
    // approximation, which together make the search exact.
    peer.index->findNeighbors(set, coordinates_of(q), flann::SearchParams(-1, 0.0f, false));
    std::vector<std::size_t> ids(set.size());
    std::vector<float> d(set.size());
    set.copy(ids.data(), d.data(), set.size());
    return d;
}

// The k smallest squared distances by scanning every point, in ascending order.
template <class P>
void scan(const std::vector<P>& points, const P& q, std::size_t k, std::vector<float>& best) {
    // From here on best holds k values in ascending order, with infinity in the slots not yet
    // filled, so best.back() is the bound a new point must beat. k must be at least 1, since
    // back() of an empty vector is undefined.
    best.assign(k, std::numeric_limits<float>::infinity());
    for (const P& p : points) {
        const float d = squared_distance(p, q);
        // A distance equal to the current worst is skipped: swapping it in would leave the same
        // list of distances.
        if (!(d < best.back())) continue;
        // Insertion from the far end, overwriting the worst value. With k = 3, best = {1, 4, 9}
        // and d = 2, the 4 moves into the last slot, the 1 stops the loop at i = 1, and the result
        // is {1, 2, 4}.
        std::size_t i = k - 1;
        for (; i > 0 && best[i - 1] > d; --i) best[i] = best[i - 1];
        best[i] = d;
    }
    // With fewer points than k the tail still holds infinities. Cutting it gives the list the same
    // length as the ones the libraries return.
    best.resize(std::min(k, points.size()));
}

// Compares distances and not indices, since two points at the same distance may take the k-th
// place in either order. The comparison is exact, with no tolerance, and covers the length too, so
// the peer callable must return ascending floats that match to the last bit.
template <class P, class Distances>
bool same_as_quorix(const Dataset<P>& data, std::size_t k, Distances peer) {
    const auto& tree = cached_tree<Policy>(data.points(), quorix_leaf);
    for (const P& q : data.queries(data.check_queries))
        if (quorix_distances(tree, q, k) != peer(q)) return false;
    return true;
}

// Times search_exact over the row's queries; with an index map (leaf-ordered trees)
// each record's index is taken back to the cloud's, as a caller would.
template <class P>
void time_quorix_exact(benchmark::State& state, const Dataset<P>& data, const Tree<P>& tree, std::size_t k,
                       const std::vector<std::uint64_t>* index_map) {
    // Copied before the loop so that neither the copy nor the first touch of the query list counts
    // as search time.
    const auto queries = data.queries(data.knn_queries);
    nclosest::options settings(k);
    neighborhood<P> result;
    // One result and one traversal stack serve the whole row, and clear() keeps the capacity, so
    // the timed loop measures searching and not repeated allocation.
    result.reserve(k);
    Quorix::TraversalStack<P> stack;
    for (auto _ : state) {
        for (const P& q : queries) {
            result.clear();
            nclosest::search_exact(tree, q, settings, result, stack);
            benchmark::DoNotOptimize(result.data());
            // The lookup belongs in the timed part: a caller of a leaf-ordered tree has to pay for
            // it to get indices into the original cloud.
            if (index_map)
                for (const auto& r : result) benchmark::DoNotOptimize((*index_map)[r.index]);
        }
        // Makes the compiler treat memory as read and written here, so the stores of the iteration
        // can't be dropped as unused.
        benchmark::ClobberMemory();
    }
    // One iteration answers the whole query list, so 10 iterations over 20,000 queries count as
    // 200,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

// The leaf-ordered tree finds the default tree's squared distances, and each index it
// maps back is a point of the cloud at its distance.
template <class P>
bool leaf_order_agrees(const Dataset<P>& data, const Quorix::LeafOrderedTree<P, Policy>& ordered, std::size_t k) {
    const auto& points = data.points();
    const auto& tree = cached_tree<Policy>(points, quorix_leaf);
    nclosest::options settings(k);
    neighborhood<P> result;
    Quorix::TraversalStack<P> stack;
    for (const P& q : data.queries(data.check_queries)) {
        result.clear();
        nclosest::search_exact(ordered.tree, q, settings, result, stack);
        std::vector<float> d;
        for (const auto& r : result) {
            d.push_back(r.squared_distance);
            // Measures again from the cloud's own point, reached through the index map. This
            // catches a wrong map entry, which the comparison of distance lists below would miss
            // because the distances themselves would still be right.
            if (squared_distance(q, points[ordered.source_index[r.index]]) != r.squared_distance) return false;
        }
        // The check above only shows that the points found are real ones at the stated distances.
        // This one shows that they are also the nearest, by matching the default tree's list.
        if (d != quorix_distances(tree, q, k)) return false;
    }
    return true;
}

// Only registers: the lambdas run later, from RunSpecifiedBenchmarks, when the locals here are
// gone, so they capture by value. The library may call a lambda several times while it settles on
// an iteration count, so trees come from the cached_ helpers and are fetched before the timed
// loop.
template <class P>
void register_exact(const Dataset<P>& data) {
    for (std::size_t k : knn_ks) {
        const std::string row = "exact_k" + std::to_string(k) + "/" + data.name + "/";
        // This row has no agreement check because its tree is the reference the other rows are
        // compared with.
        benchmark::RegisterBenchmark((row + "quorix").c_str(), [data, k](benchmark::State& state) {
            time_quorix_exact(state, data, cached_tree<Policy>(data.points(), quorix_leaf), k, nullptr);
        });
        benchmark::RegisterBenchmark((row + "quorix_leaf_order").c_str(), [data, k, row](benchmark::State& state) {
            const auto& ordered = cached_leaf_ordered_tree<Policy>(data.points(), quorix_leaf);
            if (!agrees(row + "quorix_leaf_order", [&] { return leaf_order_agrees(data, ordered, k); })) {
                // SkipWithError marks the row as failed but does not leave the function. The
                // return keeps a row with differing results from going on to the timing code.
                state.SkipWithError("results differ from Quorix's");
                return;
            }
            time_quorix_exact(state, data, ordered.tree, k, &ordered.source_index);
        });
        for (std::size_t leaf : peer_leaves) {
            const std::string suffix = "_leaf" + std::to_string(leaf);
            benchmark::RegisterBenchmark(
                (row + "nanoflann" + suffix).c_str(), [data, k, leaf, row, suffix](benchmark::State& state) {
                    const auto& peer = cached_nanoflann(data.points(), leaf);
                    if (!agrees(row + "nanoflann" + suffix, [&] {
                            // Binds this peer and k into the one-argument callable same_as_quorix
                            // expects. The references it captures stay valid, as the check
                            // finishes before the row goes on.
                            return same_as_quorix(data, k, [&](const P& q) { return nanoflann_distances(peer, q, k); });
                        })) {
                        state.SkipWithError("results differ from Quorix's");
                        return;
                    }
                    const auto queries = data.queries(data.knn_queries);
                    // Allocated once for the row and overwritten by each query. The check above
                    // uses its own buffers inside nanoflann_distances.
                    std::vector<std::uint32_t> ids(k);
                    std::vector<float> d2(k);
                    for (auto _ : state) {
                        for (const P& q : queries) {
                            peer.index->knnSearch(coordinates_of(q), k, ids.data(), d2.data());
                            benchmark::DoNotOptimize(ids.data());
                            benchmark::DoNotOptimize(d2.data());
                        }
                        benchmark::ClobberMemory();
                    }
                    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
                });
            benchmark::RegisterBenchmark(
                (row + "flann" + suffix).c_str(), [data, k, leaf, row, suffix](benchmark::State& state) {
                    const auto& peer = cached_flann_single(data.points(), leaf);
                    if (!agrees(row + "flann" + suffix, [&] {
                            return same_as_quorix(data, k, [&](const P& q) { return flann_distances(peer, q, k); });
                        })) {
                        state.SkipWithError("results differ from Quorix's");
                        return;
                    }
                    const auto queries = data.queries(data.knn_queries);
                    const flann::SearchParams exact(-1, 0.0f, false);
                    flann::KNNSimpleResultSet<float> set(k);
                    for (auto _ : state) {
                        for (const P& q : queries) {
                            // The set is reused and findNeighbors does not empty it. Without the
                            // clear, the previous query's neighbours would stay in and their worst
                            // distance would prune the new search.
                            set.clear();
                            peer.index->findNeighbors(set, coordinates_of(q), exact);
                            // Reading the worst distance keeps the search from being optimized
                            // away. The indices and distances stay in the set and are not copied
                            // out in the timed loop.
                            benchmark::DoNotOptimize(set.worstDist());
                        }
                        benchmark::ClobberMemory();
                    }
                    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
                });
        }
        // The scan comes last in the loop body, so this continue skips nothing else. A row added
        // below it would be missing for the clouds without brute force.
        if (!data.brute_force) continue;
        benchmark::RegisterBenchmark((row + "scan").c_str(), [data, k, row](benchmark::State& state) {
            // Shared by the check and the timed loop. The check's callable returns a copy of it,
            // so a later scan can't change a list under comparison.
            std::vector<float> best;
            if (!agrees(row + "scan", [&] {
                    return same_as_quorix(data, k, [&](const P& q) {
                        scan(data.points(), q, k, best);
                        return best;
                    });
                })) {
                state.SkipWithError("results differ from Quorix's");
                return;
            }
            const auto queries = data.queries(data.knn_queries);
            for (auto _ : state) {
                for (const P& q : queries) {
                    scan(data.points(), q, k, best);
                    benchmark::DoNotOptimize(best.data());
                }
                benchmark::ClobberMemory();
            }
            state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
        });
    }
}

// ---- sphere search: the indices strictly inside, per library ----

// The squared radius that holds about `count` points: the median over sample queries of
// the squared distance to the count-th nearest point.
template <class P>
float squared_radius_for(const Dataset<P>& data, std::size_t count) {
    // A static in a function template exists once per point type, so the 3-D clouds share one map
    // and are told apart by name. The caching also gives all rows of a cloud and count the same
    // radius.
    static std::map<std::pair<std::string, std::size_t>, float> cache;
    auto it = cache.find({data.name, count});
    if (it != cache.end()) return it->second;
    const auto& tree = cached_tree<Policy>(data.points(), quorix_leaf);
    std::vector<float> radii;
    // The last of the count nearest distances is the count-th, provided the cloud holds at least
    // that many points.
    for (const P& q : data.queries(33)) radii.push_back(quorix_distances(tree, q, count).back());
    // With 33 values, index 16 is the median: 16 lie on either side. nth_element puts only that
    // position right, which is all that is read. The cloud must supply at least 17 queries, or the
    // position lies past the end.
    std::nth_element(radii.begin(), radii.begin() + 16, radii.end());
    return cache[{data.name, count}] = radii[16];
}

template <class P>
Tessary::Solids::Sphere<P> sphere(const P& centre, float squared_radius) {
    // Both forms are stored, and the squared one is the value passed in, not the root squared
    // again. Rounding in the square root could otherwise move points at the very surface in or
    // out.
    Tessary::Solids::Sphere<P> s;
    s.center = centre;
    s.radius = std::sqrt(squared_radius);
    s.squared_radius = squared_radius;
    return s;
}

// Compares index sets with the default Quorix tree. The peer callable may return its indices in
// any order, since both sides are sorted here, but they must refer to the caller's cloud and cover
// only points strictly inside.
template <class P, class Indices>
bool same_points(const Dataset<P>& data, float r2, Indices peer) {
    const auto& tree = cached_tree<Policy>(data.points(), quorix_leaf);
    Quorix::Queries::inside_volume<Tree<P>> handle(tree);
    neighborhood<P> result;
    for (const P& q : data.queries(data.check_queries)) {
        result.clear();
        handle.search(sphere(q, r2), result);
        // The peers keep points strictly inside: leave those on the surface out.
        std::vector<std::uint64_t> ours, theirs = peer(q);
        // Surface points are a real case and not just a theoretical one: the radius is itself the
        // distance from one of the first 33 queries to a point of the cloud. The strict test on
        // the recomputed distance puts Quorix's answer under the peers' rule.
        for (const auto& r : result)
            if (squared_distance(q, *r.point) < r2) ours.push_back(r.index);
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (ours != theirs) return false;
    }
    return true;
}

// Times the sphere handle over the row's spheres; with an index map (leaf-ordered
// trees) each record's index is taken back to the cloud's, as a caller would.
template <class P>
void time_quorix_sphere(benchmark::State& state, const Dataset<P>& data, std::size_t count, const Tree<P>& tree,
                        const std::vector<std::uint64_t>* index_map) {
    const float r2 = squared_radius_for(data, count);
    std::vector<Tessary::Solids::Sphere<P>> spheres;
    // The spheres, with their square roots, are made before the loop, so only the searches are
    // timed.
    for (const P& q : data.queries(data.sphere_queries(count))) spheres.push_back(sphere(q, r2));
    Quorix::Queries::inside_volume<Tree<P>> handle(tree);
    neighborhood<P> result;
    std::size_t found = 0;
    for (auto _ : state) {
        // Reset in each iteration, so after the loop it holds the total of a single pass and can
        // be divided by the number of spheres without regard to the iteration count.
        found = 0;
        for (const auto& s : spheres) {
            result.clear();
            handle.search(s, result);
            // Counts the records as the handle returns them, without the strict filter of
            // same_points, so this figure can include points on the surface that the peers' rows
            // leave out.
            found += result.size();
            benchmark::DoNotOptimize(result.data());
            if (index_map)
                for (const auto& r : result) benchmark::DoNotOptimize((*index_map)[r.index]);
        }
        benchmark::ClobberMemory();
    }
    state.counters["found_per_query"] = static_cast<double>(found) / static_cast<double>(spheres.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * spheres.size()));
}

// Follows the same pattern as register_exact: calibrate and fetch the tree, check agreement, then
// time. Calibration runs searches on the default tree, so it too must stay ahead of the timed
// loop.
template <class P>
void register_sphere(const Dataset<P>& data) {
    for (std::size_t count : sphere_counts) {
        const std::string row = "sphere_" + std::to_string(count) + "/" + data.name + "/";
        benchmark::RegisterBenchmark((row + "quorix").c_str(), [data, count](benchmark::State& state) {
            time_quorix_sphere(state, data, count, cached_tree<Policy>(data.points(), quorix_leaf), nullptr);
        });
        benchmark::RegisterBenchmark((row + "quorix_leaf_order").c_str(), [data, count, row](benchmark::State& state) {
            const float r2 = squared_radius_for(data, count);
            const auto& ordered = cached_leaf_ordered_tree<Policy>(data.points(), quorix_leaf);
            Quorix::Queries::inside_volume<Tree<P>> handle(ordered.tree);
            neighborhood<P> result;
            if (!agrees(row + "quorix_leaf_order", [&] {
                    return same_points(data, r2, [&](const P& q) {
                        result.clear();
                        handle.search(sphere(q, r2), result);
                        std::vector<std::uint64_t> ids;
                        // Applies the strict rule and maps the indices back to the cloud. Both are
                        // needed because same_points compares with the default tree, whose indices
                        // are the caller's.
                        for (const auto& r : result)
                            if (squared_distance(q, *r.point) < r2) ids.push_back(ordered.source_index[r.index]);
                        return ids;
                    });
                })) {
                state.SkipWithError("results differ from Quorix's");
                return;
            }
            time_quorix_sphere(state, data, count, ordered.tree, &ordered.source_index);
        });
        for (std::size_t leaf : peer_leaves) {
            const std::string suffix = "_leaf" + std::to_string(leaf);
            benchmark::RegisterBenchmark((row + "nanoflann" + suffix).c_str(), [data, count, leaf, row,
                                                                                suffix](benchmark::State& state) {
                const float r2 = squared_radius_for(data, count);
                const auto& peer = cached_nanoflann(data.points(), leaf);
                // nanoflann ignores the first argument. The last one turns sorting off, since
                // neither the check nor the count needs the matches in order.
                const nanoflann::SearchParams unsorted(32, 0.0f, false);
                std::vector<std::pair<std::uint32_t, float>> matches;
                if (!agrees(row + "nanoflann" + suffix, [&] {
                        return same_points(data, r2, [&](const P& q) {
                            // The radius goes in squared, in line with the squared distances the
                            // metric yields. radiusSearch empties matches before it fills it, so
                            // unlike FLANN's result set it needs no clear between queries.
                            peer.index->radiusSearch(coordinates_of(q), r2, matches, unsorted);
                            std::vector<std::uint64_t> ids;
                            for (const auto& m : matches) ids.push_back(m.first);
                            return ids;
                        });
                    })) {
                    state.SkipWithError("results differ from Quorix's");
                    return;
                }
                const auto queries = data.queries(data.sphere_queries(count));
                std::size_t found = 0;
                for (auto _ : state) {
                    found = 0;
                    for (const P& q : queries) {
                        found += peer.index->radiusSearch(coordinates_of(q), r2, matches, unsorted);
                        benchmark::DoNotOptimize(matches.data());
                    }
                    benchmark::ClobberMemory();
                }
                state.counters["found_per_query"] = static_cast<double>(found) / static_cast<double>(queries.size());
                state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
            });
            benchmark::RegisterBenchmark((row + "flann" + suffix).c_str(), [data, count, leaf, row,
                                                                            suffix](benchmark::State& state) {
                const float r2 = squared_radius_for(data, count);
                const auto& peer = cached_flann_single(data.points(), leaf);
                const flann::SearchParams unsorted(-1, 0.0f, false);
                // Collects however many points fall within the squared radius, with no cap on
                // their number. It belongs to this one radius and is reused for all the queries of
                // the row, with a clear before each.
                flann::RadiusResultSet<float> set(r2);
                if (!agrees(row + "flann" + suffix, [&] {
                        return same_points(data, r2, [&](const P& q) {
                            set.clear();
                            peer.index->findNeighbors(set, coordinates_of(q), unsorted);
                            std::vector<std::size_t> ids(set.size());
                            std::vector<float> d(set.size());
                            // The false leaves the copy unsorted, as same_points sorts the indices
                            // itself.
                            set.copy(ids.data(), d.data(), set.size(), false);
                            return std::vector<std::uint64_t>(ids.begin(), ids.end());
                        });
                    })) {
                    state.SkipWithError("results differ from Quorix's");
                    return;
                }
                const auto queries = data.queries(data.sphere_queries(count));
                std::size_t found = 0;
                for (auto _ : state) {
                    found = 0;
                    for (const P& q : queries) {
                        set.clear();
                        peer.index->findNeighbors(set, coordinates_of(q), unsorted);
                        found += set.size();
                    }
                    benchmark::ClobberMemory();
                }
                state.counters["found_per_query"] = static_cast<double>(found) / static_cast<double>(queries.size());
                state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
            });
        }
    }
}

// ---- approximate k-nearest: queries per second and recall ----

// The true k nearest indices of every k-nearest query, k per query, each query's sorted. The exact
// rows check that the peers find the same distances.
template <class P>
const std::vector<std::uint64_t>& truth_for(const Dataset<P>& data) {
    static std::map<std::string, std::vector<std::uint64_t>> cache;
    // Creates an empty entry on first use, which the test below takes as not yet computed.
    // References into a std::map survive later insertions, so the one returned stays good when
    // another cloud is added.
    auto& truth = cache[data.name];
    if (truth.empty()) {
        const auto& tree = cached_tree<Policy>(data.points(), quorix_leaf);
        const nclosest::options settings(approx_k);
        neighborhood<P> result;
        Quorix::TraversalStack<P> stack;
        for (const P& q : data.queries(data.knn_queries)) {
            result.clear();
            nclosest::search_exact(tree, q, settings, result, stack);
            const std::size_t first = truth.size();
            for (const auto& r : result) truth.push_back(r.index);
            // Pads a short answer with an index no point has, so that each query takes exactly
            // approx_k slots and query q starts at q * approx_k; query 3 owns slots 24 to 31.
            truth.resize(first + approx_k, std::numeric_limits<std::uint64_t>::max());
        }
        // Must come after the padding, since it works on rows of fixed width. The padding value is
        // the largest possible, so it sorts to the end of its row.
        sort_rows(truth, approx_k);
    }
    return truth;
}

// Times `search` over the row's queries after measuring its recall; `search(q, ids)`
// answers one query and, when ids is not null, stores the indices found.
template <class P, class Search>
void run_approx(benchmark::State& state, const Dataset<P>& data, Search search) {
    // The same call as in truth_for, which is what makes position q here match row q of the truth.
    // The two must stay in step.
    const auto queries = data.queries(data.knn_queries);
    const auto& truth = truth_for(data);
    std::size_t found = 0;
    std::vector<std::uint64_t> ids;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        // Needed because a callable may append to ids, as the Quorix one does, while the peers'
        // replace the contents.
        ids.clear();
        search(queries[q], &ids);
        found += hits(truth, approx_k, q, ids);
    }
    for (auto _ : state) {
        // Passing null skips the copying of indices, so the recall bookkeeping stays out of the
        // timing while the search itself is the same one that was measured.
        for (const P& q : queries) search(q, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
    // The share of true neighbours found over all queries: with 20,000 queries there are 160,000
    // to find, and 144,000 hits give a recall of 0.9.
    state.counters["recall"] = static_cast<double>(found) / static_cast<double>(queries.size() * approx_k);
}

template <class P>
void register_approx(const Dataset<P>& data) {
    const std::string row = "approx_k8/" + data.name + "/";
    // Quorix: a leaf budget alone, or epsilon alone; on upper-first trees (where the
    // first descent reaches the query's own side) and on the default lower-first ones.
    struct Setting {
        std::string name;
        // Zero is this table's mark for no leaf budget; it is never passed on to the search
        // options.
        std::uint64_t max_leaves;
        float epsilon;
    };
    const Setting settings[] = {{"leaves1", 1, 0.0f}, {"leaves2", 2, 0.0f}, {"leaves4", 4, 0.0f},
                                {"leaves8", 8, 0.0f}, {"eps0.5", 0, 0.5f},  {"eps1", 0, 1.0f}};
    for (const auto order : {Quorix::ChildOrder::upper_first, Quorix::ChildOrder::lower_first}) {
        const std::string library = order == Quorix::ChildOrder::upper_first ? "quorix_upper" : "quorix_lower";
        for (const Setting& s : settings) {
            benchmark::RegisterBenchmark((row + library + "/" + s.name).c_str(),
                                         [data, order, s](benchmark::State& state) {
                                             // The child order is part of the request, so the two
                                             // orders get different trees. The truth still comes
                                             // from the tree with the default order, which is fine
                                             // because both index the same cloud.
                                             const auto& tree = cached_tree<Policy>(data.points(), quorix_leaf, order);
                                             nclosest::options options(approx_k);
                                             options.epsilon = s.epsilon;
                                             // Set only for the leaf rows. The epsilon rows leave
                                             // the option at its default.
                                             if (s.max_leaves > 0) options.max_leaves = s.max_leaves;
                                             neighborhood<P> result;
                                             result.reserve(approx_k);
                                             run_approx(state, data, [&](const P& q, std::vector<std::uint64_t>* ids) {
                                                 result.clear();
                                                 nclosest::search_approx(tree, q, options, result);
                                                 benchmark::DoNotOptimize(result.data());
                                                 if (ids)
                                                     for (const auto& r : result) ids->push_back(r.index);
                                             });
                                         });
        }
    }
    for (float eps : {0.5f, 1.0f, 2.0f, 5.0f}) {
        std::string e = std::to_string(eps);
        // Turns the fixed six decimals of to_string into a short label: 0.500000 becomes 0.5,
        // while 1.000000 becomes "1." and then loses its point on the next line.
        e.erase(e.find_last_not_of('0') + 1);
        if (e.back() == '.') e.pop_back();
        benchmark::RegisterBenchmark((row + "nanoflann_leaf10/eps" + e).c_str(), [data, eps](benchmark::State& state) {
            const auto& peer = cached_nanoflann(data.points(), 10);
            const nanoflann::SearchParams params(32, eps);
            std::uint32_t ids[approx_k];
            float d2[approx_k];
            run_approx(state, data, [&](const P& q, std::vector<std::uint64_t>* out) {
                // A new set for each query; init ties it to the two arrays and resets its count.
                // The arrays live outside the callable so that they outlast the set.
                nanoflann::KNNResultSet<float, std::uint32_t> set(approx_k);
                set.init(ids, d2);
                peer.index->findNeighbors(set, coordinates_of(q), params);
                benchmark::DoNotOptimize(ids);
                // Takes only the slots this query filled, as those beyond set.size() may still
                // hold values from an earlier one.
                if (out) out->assign(ids, ids + set.size());
            });
        });
        benchmark::RegisterBenchmark((row + "flann_leaf10/eps" + e).c_str(), [data, eps](benchmark::State& state) {
            const auto& peer = cached_flann_single(data.points(), 10);
            const flann::SearchParams params(-1, eps, false);
            flann::KNNSimpleResultSet<float> set(approx_k);
            std::size_t ids[approx_k];
            float d2[approx_k];
            run_approx(state, data, [&](const P& q, std::vector<std::uint64_t>* out) {
                // Same reason as in the exact row: leftovers from the previous query would count
                // as neighbours and tighten the pruning, which would spoil recall and speed alike.
                set.clear();
                peer.index->findNeighbors(set, coordinates_of(q), params);
                benchmark::DoNotOptimize(set.worstDist());
                if (out) {
                    set.copy(ids, d2, approx_k);
                    out->assign(ids, ids + set.size());
                }
            });
        });
    }
    // The forest is steered by the number of leaf checks instead of epsilon: more checks cost time
    // and raise the chance of finding the true neighbours.
    for (int checks : {32, 128}) {
        benchmark::RegisterBenchmark(
            (row + "flann_forest4/checks" + std::to_string(checks)).c_str(), [data, checks](benchmark::State& state) {
                const auto& peer = cached_flann_forest(data.points(), 4);
                const flann::SearchParams params(checks, 0.0f, false);
                // Each tree of the forest indexes the whole cloud, so a search can meet the same
                // point more than once. This set keeps it once; with a plain one, duplicates would
                // take up places among the 8.
                flann::KNNUniqueResultSet<float> set(approx_k);
                std::vector<std::size_t> ids(approx_k);
                std::vector<float> d2(approx_k);
                run_approx(state, data, [&](const P& q, std::vector<std::uint64_t>* out) {
                    set.clear();
                    peer.index->findNeighbors(set, coordinates_of(q), params);
                    benchmark::DoNotOptimize(set.worstDist());
                    if (out) {
                        set.copy(ids.data(), d2.data(), approx_k);
                        out->assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(set.size()));
                    }
                });
            });
    }
}

// ---- build time and memory per point ----

template <class P>
void register_build(const Dataset<P>& data) {
    const std::string row = "build/" + data.name + "/";
    benchmark::RegisterBenchmark((row + "quorix").c_str(), [data](benchmark::State& state) {
        const auto& points = data.points();
        const double n = static_cast<double>(points.size());
        // Declared outside the loop because they are computed there, while the tree still exists,
        // and reported after it.
        double index = 0, with_points = 0;
        for (auto _ : state) {
            state.PauseTiming();
            // build_tree takes the vector over by move, so an iteration needs its own copy, made
            // while the clock is stopped.
            std::vector<P> copy(points);
            state.ResumeTiming();
            auto tree = Quorix::build_tree<Policy>(std::move(copy), quorix_leaf);
            benchmark::DoNotOptimize(tree.header);
            // The clock stays stopped while the sizes are read and the tree is released. Left to
            // the end of the iteration, its destructor would run after ResumeTiming and count as
            // build time.
            state.PauseTiming();
            index = static_cast<double>(index_bytes(tree)) / n;
            with_points = index + static_cast<double>(point_bytes(tree)) / n;
            {
                auto gone = std::move(tree);  // freed outside the timing
            }
            state.ResumeTiming();
        }
        state.counters["index_bytes_per_point"] = index;
        state.counters["bytes_per_point_with_points"] = with_points;
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
    })->Iterations(1);
    benchmark::RegisterBenchmark((row + "nanoflann_leaf10").c_str(), [data](benchmark::State& state) {
        const auto& points = data.points();
        const double n = static_cast<double>(points.size());
        double index = 0;
        for (auto _ : state) {
            nanoflann_tree<P> peer(points, 10);
            benchmark::DoNotOptimize(peer.index.get());
            // The index size has to be read before the index is moved away and freed in the inner
            // block, and both happen with the clock stopped.
            state.PauseTiming();
            index = static_cast<double>(peer.index_bytes()) / n;
            { auto gone = std::move(peer.index); }
            state.ResumeTiming();
        }
        // nanoflann reads the caller's points and keeps no copy.
        state.counters["index_bytes_per_point"] = index;
        state.counters["bytes_per_point_with_points"] = index;
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
    })->Iterations(1);
    benchmark::RegisterBenchmark((row + "flann_leaf10").c_str(), [data](benchmark::State& state) {
        const auto& points = data.points();
        const double n = static_cast<double>(points.size());
        double index = 0;
        // Guards front(), which is undefined on an empty vector.
        std::size_t dimension = points.empty() ? 0 : dimension_of(points.front());
        for (auto _ : state) {
            state.PauseTiming();
            flann_rows<P> rows(points);  // the N-D copy FLANN reads from is not its own
            state.ResumeTiming();
            // The index refers to the matrix held by rows. Declaring it after rows matters, since
            // locals are destroyed in reverse order and the index is then gone before its data.
            flann::KDTreeSingleIndex<flann_distance> peer(rows.matrix, flann::KDTreeSingleIndexParams(10));
            peer.buildIndex();
            benchmark::DoNotOptimize(&peer);
            state.PauseTiming();
            index = static_cast<double>(peer.usedMemory()) / n;
            state.ResumeTiming();
        }
        // The single tree keeps its own reordered copy of the rows.
        state.counters["index_bytes_per_point"] = index;
        // Adds the coordinates as floats: 12 bytes per point in 3-D and 64 in 16-D.
        state.counters["bytes_per_point_with_points"] = index + static_cast<double>(dimension * sizeof(float));
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
    })->Iterations(1);
}

// Benchmarks run in the order they are registered, so a cloud's build rows come before its search
// rows.
template <class P>
void register_all(const Dataset<P>& data) {
    register_build(data);
    register_exact(data);
    register_sphere(data);
    register_approx(data);
}

}  // namespace

int main(int argc, char** argv) {
    using Quorix::vector2f;
    using Quorix::vector3f;
    using Quorix::vectorNf;
    // constexpr lets the lambdas below use the values without a capture.
    constexpr std::size_t nd_dimension = 16;
    constexpr std::size_t nd_count = 200000;
    // 20,000 k-nearest queries per iteration on the 1M clouds; 16-D trees visit most
    // of their leaves, so that row answers 100.
    register_all(Dataset<vector3f>{"uniform_3d", uniform_3d, uniform_3d_queries, 20000, 1600000, 200, false});
    // The numbers are the k-nearest queries, the sphere budget and the queries checked, in the
    // order of the Dataset fields; the last value leaves out the scan rows.
    register_all(Dataset<vector3f>{"clustered_3d", clustered_3d, clustered_3d_queries, 20000, 1600000, 200, false});
    register_all(Dataset<vector2f>{"uniform_2d", uniform_2d, uniform_2d_queries, 20000, 1600000, 200, false});
    // A tenth of the points would still be far more than the sphere budget of 200,000 allows for
    // many queries: at a count of 4,096 it gives 48 spheres, while 16 and 256 are capped by the
    // 100 queries. This is the one cloud with scan rows.
    register_all(Dataset<vectorNf>{
        "uniform_16d", []() -> const std::vector<vectorNf>& { return uniform_nd(nd_dimension, nd_count); },
        []() -> const std::vector<vectorNf>& { return uniform_nd_queries(nd_dimension, 100); }, 100, 200000, 20, true});
    // Initialize removes the flags it knows from argv, so whatever is left is unknown and ends the
    // program with 1 before anything runs. The rows must be registered before
    // RunSpecifiedBenchmarks; a row that fails its check shows as an error in its own result and
    // does not change the exit code.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
