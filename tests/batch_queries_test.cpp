// Batch queries: every row must be what the single query gives for that query alone,
// bit for bit and record by record, for any thread count, in the caller's query
// order; indices go through the index map; failures come out on the caller's thread
// with nothing returned and nothing leaked. Runs under ThreadSanitizer in CI.
#include "support/failing_allocation.hpp"  // first: it compiles the aligned layer with its hooks

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/queries/batch_inside_volume.hpp>
#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/queries/detail/locality_order.hpp>

#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/sphere_oracle.hpp"
#include "support/upper_first_twin.hpp"

namespace {

using namespace quorix_test;
using Quorix::ChildOrder;
using Quorix::TraversalStack;
using Quorix::Queries::batch_inside_volume;
using Quorix::Queries::batch_inside_volume_result;
using Quorix::Queries::batch_nclosest;
using Quorix::Queries::batch_nclosest_result;
using Quorix::Queries::inside_volume;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

template <class P>
using TreeOf = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
template <class P>
using SphereOf = Tessary::Solids::Sphere<P>;

const std::size_t thread_counts[] = {1, 2, 4};  // 0 behaves as 1: see ChunkRunner

// ---- Oracles: the single queries, one call per query, in the caller's order. ----

template <class P, class SearchOne>
batch_nclosest_result rows_of_single_searches(const TreeOf<P>& tree, const std::vector<P>& queries,
                                              const nclosest::options& options, SearchOne search_one) {
    batch_nclosest_result rows;
    rows.query_count = queries.size();
    rows.n = options.n;
    rows.filler_index = tree.points.size();
    rows.indices.assign(queries.size() * options.n, tree.points.size());
    rows.squared_distances.assign(queries.size() * options.n, std::numeric_limits<float>::infinity());
    rows.counts.assign(queries.size(), 0);
    TraversalStack<P> stack;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        neighborhood<P> found;
        search_one(queries[q], found, stack);
        rows.counts[q] = found.size();
        for (std::size_t j = 0; j < found.size(); ++j) {
            rows.indices[q * options.n + j] = found[j].index;
            rows.squared_distances[q * options.n + j] = found[j].squared_distance;
        }
    }
    return rows;
}

template <class P>
batch_nclosest_result single_exact(const TreeOf<P>& tree, const std::vector<P>& queries,
                                   const nclosest::options& options) {
    return rows_of_single_searches(tree, queries, options,
                                   [&](const P& q, neighborhood<P>& found, TraversalStack<P>& stack) {
                                       nclosest::search_exact(tree, q, options, found, stack);
                                   });
}

template <class P>
batch_nclosest_result single_approx(const TreeOf<P>& tree, const std::vector<P>& queries,
                                    const nclosest::options& options) {
    return rows_of_single_searches(tree, queries, options, [&](const P& q, neighborhood<P>& found, TraversalStack<P>&) {
        nclosest::search_approx(tree, q, options, found);
    });
}

template <class P>
batch_inside_volume_result single_spheres(const TreeOf<P>& tree, const std::vector<SphereOf<P>>& spheres) {
    batch_inside_volume_result runs;
    runs.offsets.push_back(0);
    inside_volume<TreeOf<P>> handle(tree);
    for (const SphereOf<P>& sphere : spheres) {
        neighborhood<P> found;
        handle.search(sphere, found);
        for (const auto& record : found) runs.indices.push_back(record.index);
        runs.offsets.push_back(runs.indices.size());
    }
    return runs;
}

// ---- Comparisons, field by field; distances by their bits. ----

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

::testing::AssertionResult same_rows(const batch_nclosest_result& expected, const batch_nclosest_result& actual) {
    if (expected.query_count != actual.query_count || expected.n != actual.n ||
        expected.filler_index != actual.filler_index)
        return ::testing::AssertionFailure() << "shape: expected " << expected.query_count << " x " << expected.n
                                             << " filler " << expected.filler_index << ", got " << actual.query_count
                                             << " x " << actual.n << " filler " << actual.filler_index;
    if (!same_bytes(expected.counts, actual.counts)) return ::testing::AssertionFailure() << "counts differ";
    for (std::size_t q = 0; q < expected.query_count; ++q)
        for (std::size_t j = 0; j < expected.n; ++j) {
            const std::size_t s = q * expected.n + j;
            if (expected.indices[s] != actual.indices[s] ||
                bits(expected.squared_distances[s]) != bits(actual.squared_distances[s]))
                return ::testing::AssertionFailure()
                       << "query " << q << " slot " << j << ": expected {" << expected.indices[s] << ", "
                       << expected.squared_distances[s] << "}, got {" << actual.indices[s] << ", "
                       << actual.squared_distances[s] << "}";
        }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_runs(const batch_inside_volume_result& expected,
                                     const batch_inside_volume_result& actual) {
    if (!same_bytes(expected.offsets, actual.offsets)) return ::testing::AssertionFailure() << "offsets differ";
    for (std::size_t i = 0; i < expected.indices.size(); ++i)
        if (expected.indices[i] != actual.indices[i])
            return ::testing::AssertionFailure()
                   << "index " << i << ": expected " << expected.indices[i] << ", got " << actual.indices[i];
    return ::testing::AssertionSuccess();
}

// ---- A leaf-ordered copy of a tree: the points stored in the order its leaves name
// them, each leaf's indices renumbered, the caller's index of each point kept in a map.

template <class P>
struct leaf_ordered {
    TreeOf<P> tree;
    std::vector<std::uint64_t> caller_index;  // tree position -> position in the original
};

template <class P>
leaf_ordered<P> leaf_ordered_copy(const TreeOf<P>& original) {
    using Node = Quorix::KdTreeNode<P>;
    const std::vector<Node>& source = original.owned_nodes();
    std::vector<Node> nodes(source);
    auto same_place = [&](const Node* link) {
        return link ? &nodes[static_cast<std::size_t>(link - source.data())] : nullptr;
    };
    leaf_ordered<P> copy;
    std::vector<std::uint64_t> new_position(original.points.size());
    for (Node& node : nodes) {
        node.first_child = same_place(node.first_child);
        node.second_child = same_place(node.second_child);
        for (std::uint64_t& i : node.indices) {
            new_position[i] = copy.caller_index.size();
            copy.caller_index.push_back(i);
            i = new_position[i];
        }
    }
    for (std::uint64_t i : copy.caller_index) copy.tree.points.push_back(original.points[i]);
    copy.tree.adopt_nodes(std::move(nodes));
    return copy;
}

// ---- Fixture: clouds of every point type, from fixed seeds. ----

struct cloud_case {
    Shape shape;
    std::size_t points;
    std::size_t leaf;
};
// Random and tie-heavy clouds; small leaves give deep trees with many leaves.
const cloud_case cloud_cases[] = {
    {Shape::uniform, 1500, 4}, {Shape::clustered, 1200, 8}, {Shape::grid, 900, 3}, {Shape::duplicates, 400, 5}};

std::string describe(const cloud_case& c) {
    return std::string(shape_name(c.shape)) + " cloud of " + std::to_string(c.points) + ", leaves of " +
           std::to_string(c.leaf);
}

template <class P>
class BatchQueries : public ::testing::Test {
protected:
    static TreeOf<P> make_tree(const cloud_case& c, ChildOrder order = ChildOrder::lower_first,
                               std::uint32_t seed = 5) {
        return Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(c.shape, c.points, seed, 4), c.leaf,
                                                               order);
    }
    static std::vector<P> make_batch(const TreeOf<P>& tree, const cloud_case& c, std::size_t count = 150) {
        return make_queries(tree.points, c.shape, count, 17, 4);
    }
    static std::vector<SphereOf<P>> make_spheres(const TreeOf<P>& tree, const std::vector<P>& centres) {
        std::vector<SphereOf<P>> spheres;
        for (std::size_t q = 0; q < centres.size(); ++q) {
            const std::vector<float> radii = interesting_squared_radii(tree.points, centres[q]);
            spheres.push_back(sphere_with_squared_radius(centres[q], radii[q % radii.size()]));
        }
        return spheres;
    }
};

using PointTypes = ::testing::Types<Quorix::vector2f, Quorix::vector3f, Quorix::vectorNf>;
TYPED_TEST_SUITE(BatchQueries, PointTypes, );  // the empty name generator keeps clang -Wpedantic quiet

// Settings worth a batch: one neighbour, a few, more than 32 (the approximate search
// then allocates its records), a radius that leaves rows part-filled, and budgets.
std::vector<nclosest::options> interesting_options() {
    std::vector<nclosest::options> all;
    for (std::uint64_t n : {1, 7, 40}) all.emplace_back(n);
    nclosest::options near(12);
    near.max_distance = 2.0f;
    all.push_back(near);
    nclosest::options loose(9);
    loose.epsilon = 0.5f;
    all.push_back(loose);
    nclosest::options budget(6);
    budget.max_leaves = 2;
    all.push_back(budget);
    return all;
}

TYPED_TEST(BatchQueries, ExactRowsAreTheSingleSearchesForAnyThreadCount) {
    using P = TypeParam;
    for (const cloud_case& c : cloud_cases)
        for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
            const TreeOf<P> tree = this->make_tree(c, order);
            const std::vector<P> queries = this->make_batch(tree, c);
            const batch_nclosest<TreeOf<P>> batch(tree);
            for (const nclosest::options& options : interesting_options()) {
                const batch_nclosest_result expected = single_exact(tree, queries, options);
                for (std::size_t threads : thread_counts)
                    EXPECT_TRUE(same_rows(expected, batch.search_exact(queries, options, threads)))
                        << describe(c) << (order == ChildOrder::lower_first ? ", lower" : ", upper") << "-first, n "
                        << options.n << ", max_distance " << options.max_distance << ", " << threads << " threads";
            }
        }
}

// A lower-first tree is answered as the upper-first tree the builder would make from
// the same cloud; an upper-first tree as it is.
TYPED_TEST(BatchQueries, ApproximateRowsAreThoseOfTheUpperFirstTree) {
    using P = TypeParam;
    for (const cloud_case& c : cloud_cases) {
        const TreeOf<P> lower_first = this->make_tree(c, ChildOrder::lower_first);
        const TreeOf<P> upper_first = this->make_tree(c, ChildOrder::upper_first);
        const std::vector<P> queries = this->make_batch(lower_first, c);
        const batch_nclosest<TreeOf<P>> twinned(lower_first);
        const batch_nclosest<TreeOf<P>> as_built(upper_first);
        for (const nclosest::options& options : interesting_options()) {
            const batch_nclosest_result expected = single_approx(upper_first, queries, options);
            for (std::size_t threads : thread_counts) {
                SCOPED_TRACE(::testing::Message()
                             << describe(c) << ", n " << options.n << ", epsilon " << options.epsilon << ", max_leaves "
                             << options.max_leaves << ", " << threads << " threads");
                EXPECT_TRUE(same_rows(expected, twinned.search_approx(queries, options, threads)));
                EXPECT_TRUE(same_rows(expected, as_built.search_approx(queries, options, threads)));
            }
        }
    }
}

TYPED_TEST(BatchQueries, SphereRunsAreTheSingleSearchesForAnyThreadCount) {
    using P = TypeParam;
    for (const cloud_case& c : cloud_cases) {
        const TreeOf<P> tree = this->make_tree(c);
        const std::vector<SphereOf<P>> spheres = this->make_spheres(tree, this->make_batch(tree, c));
        const batch_inside_volume_result expected = single_spheres(tree, spheres);
        const batch_inside_volume<TreeOf<P>> batch(tree);
        for (std::size_t threads : thread_counts)
            EXPECT_TRUE(same_runs(expected, batch.search(spheres, threads)))
                << describe(c) << ", " << threads << " threads";
    }
}

// Runs of tens of megabytes, which the batch maps before it writes them (on several
// threads where it has them): spheres that take all of a cloud or most of it, their
// surfaces through points, and one of radius 0.
TYPED_TEST(BatchQueries, LargeRunsAreTheSingleSearches) {
    using P = TypeParam;
    const cloud_case c{Shape::clustered, 3000, 8};
    const TreeOf<P> tree = this->make_tree(c);
    const std::vector<P> centres = this->make_batch(tree, c, 1200);
    std::vector<SphereOf<P>> spheres;
    for (std::size_t q = 0; q < centres.size(); ++q) {
        // The whole cloud; a surface through its farthest point; through its middle one.
        const std::vector<float> radii = interesting_squared_radii(tree.points, centres[q]);
        const float chosen[] = {radii.back(), radii[radii.size() - 2], radii[radii.size() - 3]};
        spheres.push_back(sphere_with_squared_radius(centres[q], chosen[q % 3]));
    }
    spheres.push_back(sphere_with_squared_radius(centres[0], 0.0f));
    const batch_inside_volume_result expected = single_spheres(tree, spheres);
    ASSERT_GT(expected.indices.size() * sizeof(std::uint64_t), std::size_t{16} << 20);
    const batch_inside_volume<TreeOf<P>> batch(tree);
    for (std::size_t threads : thread_counts)
        EXPECT_TRUE(same_runs(expected, batch.search(spheres, threads))) << threads << " threads";
}

// The order itself, against a stable sort by leaf: every query once, those of one leaf
// in the caller's order, each leaf's run ending where leaf_ends says (so that a binary
// search from any place finds that place's leaf), and every side task done once,
// however many threads find the leaves and however many chunks there are (fewer than
// the side tasks, or many more). The leaves are made up: runs of one leaf, leaves
// nobody reaches, one leaf that takes a third of the queries.
TEST(LocalityOrder, IsAStableSortByLeafAndDoesEverySideTask) {
    namespace detail = Quorix::Queries::detail;
    const std::size_t leaf_count = 5000;
    for (const std::size_t count : {3, 100, 40000}) {
        std::vector<std::size_t> leaf_of(count);
        for (std::size_t q = 0; q < count; ++q)
            leaf_of[q] = q % 3 == 0 ? 4321 : (q / 7 * 2654435761u) % leaf_count / 2 * 2;
        std::vector<std::size_t> expected(count);
        for (std::size_t q = 0; q < count; ++q) expected[q] = q;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::size_t a, std::size_t b) { return leaf_of[a] < leaf_of[b]; });
        for (const std::size_t threads : {1, 2, 3, 4}) {
            std::atomic<std::size_t> side_tasks{0};
            const detail::answer_order order = detail::locality_order(
                leaf_count, Quorix::detail::plan_chunks(count, threads),
                [&](std::size_t begin, std::size_t end, auto* leaf) {
                    std::copy(leaf_of.begin() + static_cast<std::ptrdiff_t>(begin),
                              leaf_of.begin() + static_cast<std::ptrdiff_t>(end), leaf);
                },
                5, [&](std::size_t) noexcept { ++side_tasks; });
            EXPECT_EQ(side_tasks.load(), 5u);
            const std::vector<std::size_t> got(order.queries.get(), order.queries.get() + count);
            ASSERT_EQ(got, expected) << count << " queries, " << threads << " threads";
            ASSERT_EQ(order.leaf_ends.size(), leaf_count + 1);
            ASSERT_EQ(order.leaf_ends[leaf_count - 1], count);
            const auto ends = order.leaf_ends.begin();
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(static_cast<std::size_t>(std::upper_bound(ends, ends + leaf_count, i) - ends),
                          leaf_of[expected[i]])
                    << count << " queries, " << threads << " threads, place " << i;
        }
    }
}

// The chunk check: called once before every chunk, on every search, without changing a
// row; one that throws stops the batch with its exception and leaves the object usable.
struct batch_stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TYPED_TEST(BatchQueries, AChunkCheckSeesEveryChunkAndAThrowStopsTheBatch) {
    using P = TypeParam;
    const cloud_case c{Shape::uniform, 3000, 8};
    const TreeOf<P> tree = this->make_tree(c);
    const std::vector<P> queries = this->make_batch(tree, c, 2000);
    const std::vector<SphereOf<P>> spheres = this->make_spheres(tree, queries);
    const batch_nclosest<TreeOf<P>> batch(tree);
    const batch_inside_volume<TreeOf<P>> sphere_batch(tree);
    const nclosest::options options(5);
    for (std::size_t threads : {1, 3}) {
        const std::size_t chunks = Quorix::detail::plan_chunks(queries.size(), threads).chunk_count;
        ASSERT_GT(chunks, 3u);
        std::atomic<std::size_t> calls{0};
        const Quorix::Queries::chunk_check count = [&calls] { calls.fetch_add(1); };
        EXPECT_TRUE(
            same_rows(batch.search_exact(queries, options), batch.search_exact(queries, options, threads, count)));
        EXPECT_EQ(calls.exchange(0), chunks);
        EXPECT_TRUE(
            same_rows(batch.search_approx(queries, options), batch.search_approx(queries, options, threads, count)));
        EXPECT_EQ(calls.exchange(0), chunks);
        // A sphere batch walks a chunk a second time where its spheres find many points,
        // and checks before that walk too.
        EXPECT_TRUE(same_runs(sphere_batch.search(spheres), sphere_batch.search(spheres, threads, count)));
        const std::size_t sphere_calls = calls.exchange(0);
        EXPECT_GE(sphere_calls, chunks);
        EXPECT_LE(sphere_calls, 2 * chunks);

        // A worker that reaches the check after the throw is held there a while, so that
        // the throwing worker has surely told the others to stop when it goes on: each of
        // them then calls it at most once more, however the threads are scheduled.
        const Quorix::Queries::chunk_check stop_at_third = [&calls] {
            const std::size_t call = calls.fetch_add(1);
            if (call == 2) throw batch_stopped("stopped");
            if (call > 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        EXPECT_THROW(batch.search_exact(queries, options, threads, stop_at_third), batch_stopped);
        EXPECT_LE(calls.exchange(0), 2 + threads);  // the others stop before their next chunk
        EXPECT_THROW(sphere_batch.search(spheres, threads, stop_at_third), batch_stopped);
        EXPECT_LE(calls.exchange(0), 2 + threads);
        EXPECT_TRUE(same_rows(single_exact(tree, queries, options), batch.search_exact(queries, options, threads)));
    }
}

// A tree whose points are stored in leaf order answers with the caller's indices
// through the map: the same rows as the tree over the caller's order.
TYPED_TEST(BatchQueries, IndexMapGivesTheCallersIndices) {
    using P = TypeParam;
    const cloud_case c{Shape::grid, 700, 4};
    const TreeOf<P> tree = this->make_tree(c);
    const leaf_ordered<P> reordered = leaf_ordered_copy(tree);
    const std::vector<P> queries = this->make_batch(tree, c);
    const std::vector<SphereOf<P>> spheres = this->make_spheres(tree, queries);
    nclosest::options options(9);
    options.epsilon = 0.25f;

    const batch_nclosest<TreeOf<P>> plain(tree), mapped(reordered.tree, reordered.caller_index);
    const batch_inside_volume<TreeOf<P>> plain_spheres(tree), mapped_spheres(reordered.tree, reordered.caller_index);
    ASSERT_TRUE(same_rows(single_exact(tree, queries, options), plain.search_exact(queries, options)));
    for (std::size_t threads : {1, 2}) {
        EXPECT_TRUE(same_rows(plain.search_exact(queries, options), mapped.search_exact(queries, options, threads)));
        EXPECT_TRUE(same_rows(plain.search_approx(queries, options), mapped.search_approx(queries, options, threads)));
        EXPECT_TRUE(same_runs(plain_spheres.search(spheres), mapped_spheres.search(spheres, threads)));
    }
    // Without the map the rows hold the tree's own positions, which differ.
    EXPECT_FALSE(same_rows(plain.search_exact(queries, options),
                           batch_nclosest<TreeOf<P>>(reordered.tree).search_exact(queries, options)));

    const std::vector<std::uint64_t> short_map(tree.points.size() - 1, 0);
    EXPECT_THROW(batch_nclosest<TreeOf<P>>(tree, short_map), std::invalid_argument);
    EXPECT_THROW(batch_inside_volume<TreeOf<P>>(tree, short_map), std::invalid_argument);
}

TYPED_TEST(BatchQueries, EmptyBatchesTinyAndEmptyTrees) {
    using P = TypeParam;
    const std::vector<P> none;
    const TreeOf<P> tiny = Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(Shape::uniform, 5, 3, 4), 2);
    const TreeOf<P> empty = Quorix::build_tree<Quorix::BalancedSplitPolicy>(std::vector<P>());
    const std::vector<P> queries = make_queries(tiny.points, Shape::uniform, 6, 4, 4);

    struct tree_case {
        const char* name;
        const TreeOf<P>& tree;
    };
    for (const tree_case& t : {tree_case{"five points", tiny}, tree_case{"no points", empty}}) {
        SCOPED_TRACE(t.name);
        const batch_nclosest<TreeOf<P>> batch(t.tree);
        const batch_inside_volume<TreeOf<P>> spheres(t.tree);
        // n above the point count: every point, then fillers; n = 0: empty rows.
        for (std::uint64_t n : {0, 10}) {
            const nclosest::options options(n);
            for (std::size_t threads : {1, 4}) {
                EXPECT_TRUE(
                    same_rows(single_exact(t.tree, queries, options), batch.search_exact(queries, options, threads)));
                const std::unique_ptr<TreeOf<P>> twin = upper_first_twin(t.tree);
                EXPECT_TRUE(same_rows(single_approx(twin ? *twin : t.tree, queries, options),
                                      batch.search_approx(queries, options, threads)));
                const batch_nclosest_result nothing = batch.search_exact(none, options, threads);
                EXPECT_EQ(nothing.query_count, 0u);
                EXPECT_TRUE(nothing.indices.empty() && nothing.squared_distances.empty() && nothing.counts.empty());
            }
        }
        // An N-D tree without points has a box without coordinates: no sphere fits it.
        if (Quorix::detail::point_traits<P>::fixed_dimension || !t.tree.points.empty()) {
            const std::vector<SphereOf<P>> everything{sphere_with_squared_radius(queries[0], 1e30f)};
            EXPECT_TRUE(same_runs(single_spheres(t.tree, everything), spheres.search(everything, 2)));
        }
        EXPECT_EQ(spheres.search(std::vector<SphereOf<P>>(), 2).offsets, std::vector<std::uint64_t>{0});
    }
    const batch_nclosest_result rows = batch_nclosest<TreeOf<P>>(tiny).search_exact(queries, nclosest::options(10));
    EXPECT_EQ(rows.counts[0], 5u);
    EXPECT_EQ(rows.indices_of(0)[5], 5u);
    EXPECT_EQ(rows.squared_distances_of(0)[9], std::numeric_limits<float>::infinity());

    TreeOf<P> headless;
    EXPECT_THROW(batch_nclosest<TreeOf<P>>{headless}, std::invalid_argument);
    EXPECT_THROW(batch_inside_volume<TreeOf<P>>{headless}, std::invalid_argument);
}

// ---- Failures. ----

using failing_allocation::fail_each_allocation;
// Allocations a round may make before one call gets through.
constexpr long max_failing_rounds = 5000;

TYPED_TEST(BatchQueries, OutOfMemoryOnAnyThreadReachesTheCallerAndLeaksNothing) {
    using P = TypeParam;
    const cloud_case c{Shape::grid, 300, 2};
    const TreeOf<P> tree = this->make_tree(c);
    const std::vector<P> queries = this->make_batch(tree, c, 24);
    const std::vector<SphereOf<P>> spheres = this->make_spheres(tree, queries);
    nclosest::options options(40);  // the approximate search allocates its records too
    const batch_nclosest_result exact = single_exact(tree, queries, options);
    const batch_nclosest_result approximate =
        single_approx(this->make_tree(c, ChildOrder::upper_first), queries, options);
    const batch_inside_volume_result inside = single_spheres(tree, spheres);

    for (std::size_t threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const batch_nclosest<TreeOf<P>> batch(tree);
        const batch_inside_volume<TreeOf<P>> sphere_batch(tree);
        fail_each_allocation([&] { return batch.search_exact(queries, options, threads); },
                             [&](const batch_nclosest_result& rows) { EXPECT_TRUE(same_rows(exact, rows)); },
                             max_failing_rounds);
        // A new object each round, so that its twin is made (and can fail) each time.
        fail_each_allocation([&] { return batch_nclosest<TreeOf<P>>(tree).search_approx(queries, options, threads); },
                             [&](const batch_nclosest_result& rows) { EXPECT_TRUE(same_rows(approximate, rows)); },
                             max_failing_rounds);
        fail_each_allocation([&] { return sphere_batch.search(spheres, threads); },
                             [&](const batch_inside_volume_result& runs) { EXPECT_TRUE(same_runs(inside, runs)); },
                             max_failing_rounds);
    }
}

TYPED_TEST(BatchQueries, RowsBeyondAnyArrayFailBeforeAnySearch) {
    using P = TypeParam;
    const cloud_case c{Shape::uniform, 50, 4};
    const TreeOf<P> tree = this->make_tree(c);
    const std::vector<P> queries = this->make_batch(tree, c, 3);
    const batch_nclosest<TreeOf<P>> batch(tree);
    batch_nclosest_result held = batch.search_exact(queries, nclosest::options(2));
    const batch_nclosest_result before = held;
    // 3 x 2^62 slots overflow the count; 1 x 2^61 indices pass the largest vector.
    const nclosest::options absurd(std::uint64_t{1} << 62), huge(std::uint64_t{1} << 61);
    EXPECT_THROW(held = batch.search_exact(queries, absurd, 2), std::length_error);
    EXPECT_THROW(held = batch.search_approx(queries.data(), 1, huge, 2), std::length_error);
    EXPECT_TRUE(same_rows(before, held));
}

// ---- The thread runner itself. ----

namespace detail = Quorix::Queries::detail;

TEST(ChunkRunner, OneWorkerRunsOnTheCallersThreadInOrder) {
    const std::thread::id main_thread = std::this_thread::get_id();
    for (std::size_t threads : {0, 1}) {
        const Quorix::detail::chunk_plan plan = Quorix::detail::plan_chunks(1000, threads);
        EXPECT_EQ(plan.worker_count, 1u);
        std::vector<std::size_t> seen;
        Quorix::detail::run_chunks(plan, [&](std::size_t worker) {
            EXPECT_EQ(worker, 0u);
            return [&](std::size_t, std::size_t begin, std::size_t end) {
                EXPECT_EQ(std::this_thread::get_id(), main_thread);
                for (std::size_t i = begin; i < end; ++i) seen.push_back(i);
            };
        });
        ASSERT_EQ(seen.size(), 1000u);
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    }
}

TEST(ChunkRunner, EveryItemOnceAndNoMoreWorkersThanChunks) {
    for (std::size_t items : {1, 7, 5000})
        for (std::size_t threads : {2, 4, 64}) {
            const Quorix::detail::chunk_plan plan = Quorix::detail::plan_chunks(items, threads);
            EXPECT_LE(plan.worker_count, std::min(threads, plan.chunk_count));
            std::vector<std::atomic<int>> taken(items);
            Quorix::detail::run_chunks(plan, [&](std::size_t) {
                return [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                    EXPECT_EQ(begin, plan.begin_of(chunk));
                    for (std::size_t i = begin; i < end; ++i) taken[i].fetch_add(1);
                };
            });
            for (std::size_t i = 0; i < items; ++i) EXPECT_EQ(taken[i].load(), 1) << items << " items, item " << i;
        }
}

struct worker_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raises a flag when the thread that armed it ends.
struct exit_signal {
    std::atomic<bool>* flag = nullptr;
    ~exit_signal() {
        if (flag) flag->store(true);
    }
};
thread_local exit_signal on_thread_exit;

// Worker 1 (a helper thread) throws in its first chunk; any other worker that holds a
// chunk keeps it until that thread has recorded the failure and ended. None may then
// take another chunk, and the exception must reach the caller.
TEST(ChunkRunner, AFailureStopsTheOtherWorkersAndReachesTheCaller) {
    const std::size_t workers = 4;
    const Quorix::detail::chunk_plan plan = Quorix::detail::plan_chunks(100000, workers);
    ASSERT_EQ(plan.worker_count, workers);
    std::atomic<std::size_t> started{0};
    std::atomic<bool> failed_thread_ended{false};
    auto run = [&] {
        Quorix::detail::run_chunks(plan, [&](std::size_t worker) {
            if (worker == 1) on_thread_exit.flag = &failed_thread_ended;
            return [&, worker](std::size_t, std::size_t, std::size_t) {
                started.fetch_add(1);
                if (worker == 1) throw worker_failure("worker 1");
                while (!failed_thread_ended.load()) std::this_thread::yield();
            };
        });
    };
    EXPECT_THROW(run(), worker_failure);
    EXPECT_LE(started.load(), workers);  // fewer when some had not taken a chunk yet

    // A worker that cannot even set up fails the same way.
    EXPECT_THROW(Quorix::detail::run_chunks(plan,
                                            [&](std::size_t worker) {
                                                if (worker == 2) throw worker_failure("setup");
                                                return [](std::size_t, std::size_t, std::size_t) {};
                                            }),
                 worker_failure);
}

}  // namespace
