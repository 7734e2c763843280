// The batches' walks over the compact tree against the tree's own single searches,
// row for row and bit for bit, with both lane widths (the tests run the AVX2 lanes
// where the processor has them) and both link widths, for every tree type, on clouds
// that stress the walks: tie-heavy grids and duplicates, clusters, leaves of one point
// and of many, points and queries with infinities and NaN (set after the build, which
// refuses them), and hand-built trees whose leaves repeat points, are empty, or list
// their points out of order.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/compact_tree.hpp>
#include <quorix/queries/batch_inside_volume.hpp>
#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/quorix.hpp>
#include "support/clouds.hpp"
#include "support/hand_tree.hpp"
#include "support/oracle.hpp"
#include "support/sphere_oracle.hpp"
#include "support/tree_types.hpp"
#include "support/upper_first_twin.hpp"

namespace {

using namespace quorix_test;
using Quorix::CompactTree;
using Quorix::Queries::batch_inside_volume;
using Quorix::Queries::batch_inside_volume_result;
using Quorix::Queries::batch_nclosest;
using Quorix::Queries::batch_nclosest_result;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;
using Quorix::Queries::detail::vector_lanes;
namespace detail = Quorix::Queries::detail;

// The single searches, one query at a time: the rows a batch must give.
template <class Tree>
batch_nclosest_result single_rows(const Tree& tree, const std::vector<typename Tree::point_type>& queries,
                                  const nclosest::options& options, bool approximate) {
    using P = typename Tree::point_type;
    // The approximate batch descends as the tree with its lower-first nodes swapped.
    const std::unique_ptr<Tree> twin = approximate ? upper_first_twin(tree) : nullptr;
    const Tree& searched = twin ? *twin : tree;
    batch_nclosest_result rows;
    rows.query_count = queries.size();
    rows.n = options.n;
    rows.filler_index = tree.points.size();
    rows.indices.assign(queries.size() * options.n, tree.points.size());
    rows.squared_distances.assign(queries.size() * options.n, std::numeric_limits<float>::infinity());
    rows.counts.assign(queries.size(), 0);
    Quorix::TraversalStack<P> stack;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        neighborhood<P> found;
        if (approximate)
            nclosest::search_approx(searched, queries[q], options, found);
        else
            nclosest::search_exact(searched, queries[q], options, found, stack);
        rows.counts[q] = found.size();
        for (std::size_t j = 0; j < found.size(); ++j) {
            rows.indices[q * options.n + j] = found[j].index;
            rows.squared_distances[q * options.n + j] = found[j].squared_distance;
        }
    }
    return rows;
}

// The sphere search of every sphere, in its walk's order (the library's handle where the
// tree type has one, else the walk as described).
template <class Tree>
batch_inside_volume_result single_runs(const Tree& tree,
                                       const std::vector<Tessary::Solids::Sphere<typename Tree::point_type>>& spheres) {
    using P = typename Tree::point_type;
    batch_inside_volume_result runs;
    runs.offsets.push_back(0);
    for (const auto& sphere : spheres) {
        neighborhood<P> found;
        if constexpr (Quorix::has_sphere_search<P, typename Tree::split_policy>) {
            Quorix::Queries::inside_volume<Tree>(tree).search(sphere, found);
        } else {
            found = sphere_walk_oracle(tree, sphere);
        }
        for (const auto& record : found) runs.indices.push_back(record.index);
        runs.offsets.push_back(runs.indices.size());
    }
    return runs;
}

bool same_rows(const batch_nclosest_result& a, const batch_nclosest_result& b) {
    if (a.query_count != b.query_count || a.n != b.n || a.filler_index != b.filler_index || a.counts != b.counts ||
        a.indices != b.indices || a.squared_distances.size() != b.squared_distances.size())
        return false;
    for (std::size_t i = 0; i < a.squared_distances.size(); ++i)
        if (bits(a.squared_distances[i]) != bits(b.squared_distances[i])) return false;
    return true;
}

bool same_runs(const batch_inside_volume_result& a, const batch_inside_volume_result& b) {
    return a.offsets == b.offsets && a.indices == b.indices;
}

// Restores the automatic choice of lanes when a test ends, however it ends.
struct lanes_choice {
    explicit lanes_choice(vector_lanes lanes) { detail::set_vector_lanes(lanes); }
    ~lanes_choice() { detail::set_vector_lanes(vector_lanes::automatic); }
};

// Checks every batch search of `tree` on `queries` against the single searches, for
// both lane widths, both link widths and one and two threads.
template <class Tree>
void expect_batches_match(const Tree& tree, const std::vector<typename Tree::point_type>& queries,
                          const std::vector<float>& squared_radii, const std::string& what) {
    using P = typename Tree::point_type;
    std::vector<nclosest::options> settings;
    for (std::uint64_t n : {1, 2, 5, 8, 9, 12, 16, 17, 40, 70}) settings.emplace_back(n);
    nclosest::options near(6);
    near.max_distance = 1.5f;
    settings.push_back(near);
    // A bound that grids and duplicates meet exactly: a point at it is not kept.
    nclosest::options at_bound(8);
    at_bound.max_distance = 2.0f;
    settings.push_back(at_bound);
    nclosest::options loose(8);
    loose.epsilon = 0.5f;
    settings.push_back(loose);
    nclosest::options budget(4);
    budget.max_leaves = 2;
    settings.push_back(budget);
    // One leaf: a query ends after its first leaf once its list is full, and goes on
    // while it is not; with epsilon and a budget, some queries of a batch end after the
    // first leaf and others go on.
    nclosest::options one_leaf(3);
    one_leaf.max_leaves = 1;
    settings.push_back(one_leaf);
    nclosest::options loose_budget(6);
    loose_budget.epsilon = 2.0f;
    loose_budget.max_leaves = 3;
    settings.push_back(loose_budget);

    std::vector<Tessary::Solids::Sphere<P>> spheres;
    for (std::size_t q = 0; q < queries.size(); ++q)
        spheres.push_back(sphere_with_squared_radius(queries[q], squared_radii[q % squared_radii.size()]));

    std::vector<batch_nclosest_result> exact, approximate;
    for (const nclosest::options& options : settings) {
        exact.push_back(single_rows(tree, queries, options, false));
        approximate.push_back(single_rows(tree, queries, options, true));
    }
    const batch_inside_volume_result runs = single_runs(tree, spheres);

    for (const auto width : {Quorix::detail::compact_width::narrowest, Quorix::detail::compact_width::wide}) {
        const auto compact = std::make_shared<const CompactTree<P>>(tree, std::vector<std::uint64_t>{}, width);
        EXPECT_EQ(compact->wide(), width == Quorix::detail::compact_width::wide);
        const batch_nclosest<Tree> nearest(compact);
        const batch_inside_volume<Tree> inside(compact);
        for (const vector_lanes lanes : {vector_lanes::sse2, vector_lanes::avx2}) {
            const lanes_choice choice(lanes);
            for (std::size_t threads : {1, 2}) {
                SCOPED_TRACE(::testing::Message()
                             << what << (compact->wide() ? ", wide links" : ", narrow links")
                             << (lanes == vector_lanes::sse2 ? ", SSE2" : ", AVX2") << ", " << threads << " threads");
                for (std::size_t s = 0; s < settings.size(); ++s) {
                    EXPECT_TRUE(same_rows(exact[s], nearest.search_exact(queries, settings[s], threads)))
                        << "exact, n " << settings[s].n << ", max_distance " << settings[s].max_distance;
                    EXPECT_TRUE(same_rows(approximate[s], nearest.search_approx(queries, settings[s], threads)))
                        << "approximate, n " << settings[s].n << ", epsilon " << settings[s].epsilon << ", max_leaves "
                        << settings[s].max_leaves;
                }
                EXPECT_TRUE(same_runs(runs, inside.search(spheres, threads))) << "spheres";
            }
        }
    }
}

template <class Tree>
class CompactWalks : public ::testing::Test {};
TYPED_TEST_SUITE(CompactWalks, AllTrees, );

TYPED_TEST(CompactWalks, BatchesAreTheTreesSearches) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    const std::size_t dimension = Quorix::detail::point_traits<P>::fixed_dimension ? Quorix::dimension_of(P()) : 5;
    struct cloud_case {
        Shape shape;
        std::size_t points, leaf;
        Quorix::ChildOrder order;
    };
    const cloud_case cases[] = {{Shape::uniform, 2000, 32, Quorix::ChildOrder::lower_first},
                                {Shape::grid, 900, 3, Quorix::ChildOrder::lower_first},
                                {Shape::duplicates, 300, 6, Quorix::ChildOrder::upper_first},
                                {Shape::clustered, 1200, 1, Quorix::ChildOrder::lower_first},
                                {Shape::clustered, 1500, 70, Quorix::ChildOrder::upper_first}};
    for (const cloud_case& c : cases) {
        Quorix::BuildOptions options;
        options.max_leaf_size = c.leaf;
        options.child_order = c.order;
        const Tree tree =
            Quorix::build_tree<typename Tree::split_policy>(make_cloud<P>(c.shape, c.points, 31, dimension), options);
        const std::vector<P> queries = make_queries(tree.points, c.shape, 60, 37, dimension);
        expect_batches_match(tree, queries, interesting_squared_radii(tree.points, queries[0]),
                             std::string(shape_name(c.shape)) + " cloud, leaves of " + std::to_string(c.leaf));
    }
}

// Every point of a tie-heavy cloud asking for its own neighbours, as a self-join does:
// each query lies on split planes and box faces, so the first look at a postponed child
// often finds its term exactly at the bound, and a point there, the query's duplicate
// or a grid neighbour tied with the last one kept, must still be found.
TYPED_TEST(CompactWalks, SelfQueriesOnTieHeavyClouds) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    const std::size_t dimension = Quorix::detail::point_traits<P>::fixed_dimension ? Quorix::dimension_of(P()) : 5;
    for (const Shape shape : {Shape::grid, Shape::duplicates}) {
        for (const std::size_t leaf : {2, 9}) {
            Quorix::BuildOptions options;
            options.max_leaf_size = leaf;
            const std::vector<P> cloud = make_cloud<P>(shape, 400, 41, dimension);
            const Tree tree = Quorix::build_tree<typename Tree::split_policy>(std::vector<P>(cloud), options);
            expect_batches_match(tree, cloud, interesting_squared_radii(tree.points, cloud[0]),
                                 std::string(shape_name(shape)) + " self-queries, leaves of " + std::to_string(leaf));
        }
    }
}

// N-D batches in few and many coordinates, below and above a lane width, on uniform,
// clustered and tie-heavy clouds, with leaf sizes that leave a part group at the end of
// most leaves: the N-D leaf scans leave groups early and make a box's terms several
// coordinates at a time, which must change no row.
TEST(CompactWalks, NdBatchesAtManyDimensions) {
    using P = Quorix::vectorNf;
    using Tree = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
    struct nd_case {
        std::size_t dimension;
        Shape shape;
        std::size_t points, leaf;
    };
    const nd_case cases[] = {{1, Shape::grid, 400, 7},        {5, Shape::uniform, 600, 13},
                             {8, Shape::duplicates, 500, 11}, {16, Shape::uniform, 900, 13},
                             {16, Shape::duplicates, 600, 9}, {16, Shape::grid, 700, 21},
                             {17, Shape::clustered, 800, 10}, {20, Shape::grid, 500, 5}};
    for (const nd_case& c : cases) {
        const Tree tree =
            Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(c.shape, c.points, 59, c.dimension), c.leaf);
        const std::vector<P> queries = make_queries(tree.points, c.shape, 40, 61, c.dimension);
        expect_batches_match(
            tree, queries, interesting_squared_radii(tree.points, queries[0]),
            std::to_string(c.dimension) + "-D " + shape_name(c.shape) + " cloud, leaves of " + std::to_string(c.leaf));
    }
}

// Infinite and NaN coordinates in points (after the build) and in queries: the walks
// must then decide every box exactly as the tree's searches do, without the shortcuts
// that only finite values allow.
// N-D also in 17 coordinates, where a leaf's groups may be left before their last
// coordinates: a NaN or infinity there must still reach the distance.
TYPED_TEST(CompactWalks, NonFiniteValuesKeepTheTreesDecisions) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using traits = Quorix::detail::point_traits<P>;
    const std::vector<std::size_t> dimensions =
        traits::fixed_dimension ? std::vector<std::size_t>{Quorix::dimension_of(P())} : std::vector<std::size_t>{4, 17};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::size_t dimension : dimensions) {
        Tree tree = Quorix::build_tree<typename Tree::split_policy>(make_cloud<P>(Shape::grid, 600, 41, dimension), 5);
        std::vector<P> queries = make_queries(tree.points, Shape::grid, 30, 43, dimension);
        expect_batches_match(tree, queries, {0.5f, 4.0f}, "finite grid");
        for (std::size_t i = 0; i < tree.points.size(); i += 23)
            traits::coordinates(tree.points[i])[i % dimension] = i % 3 == 0 ? nan : (i % 2 ? inf : -inf);
        for (float odd : {inf, -inf, nan}) {
            for (const std::size_t k : {std::size_t{0}, dimension - 1}) {
                P q = queries[1];
                traits::coordinates(q)[k] = odd;
                queries.push_back(q);
            }
        }
        expect_batches_match(tree, queries, {0.5f, 4.0f, inf},
                             "grid with infinite and NaN coordinates, " + std::to_string(dimension) + "-D");

        // Boxes with a NaN face, one node in five: a box's distance is then NaN for some
        // queries, which the approximate search's queue holds without ordering it.
        std::vector<typename Tree::node_type> nodes(tree.owned_nodes());
        const auto* const base = tree.owned_nodes().data();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto& node = nodes[i];
            if (node.first_child) node.first_child = nodes.data() + (node.first_child - base);
            if (node.second_child) node.second_child = nodes.data() + (node.second_child - base);
            if (i % 5 == 2) traits::coordinates(i % 2 ? node.box.lower : node.box.upper)[i % dimension] = nan;
        }
        Tree nan_boxes;
        nan_boxes.points = tree.points;
        nan_boxes.adopt_nodes(std::move(nodes));
        expect_batches_match(nan_boxes, queries, {0.5f, 4.0f},
                             "grid with NaN box faces, " + std::to_string(dimension) + "-D");
    }
}

// The leaf a descent from the root finds: the first child where split_value >= c.
template <class Form>
std::size_t plain_descent(const Form& form, const float* c) {
    auto link = form.root;
    while (!Form::is_leaf(link)) {
        const auto& node = form.inner[link];
        link = node.child[node.split_value >= c[node.split & ~Quorix::detail::lower_first_flag] ? 0 : 1];
    }
    return static_cast<std::size_t>(Form::index_of(link));
}

// The batches find each query's leaf with a finder that takes runs of points eight at a
// time, in step from the root, and one at a time what is left over, remembering its
// last descent and comparing the next point with the splits it met. Whatever came
// before (points of one leaf, neighbours, far points, points on a split, NaN and
// infinite coordinates), and however the points are cut into runs, it must find the
// leaf a plain descent finds, with narrow and wide links.
TYPED_TEST(CompactWalks, LeafFinderFindsTheLeafOfADescent) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using traits = Quorix::detail::point_traits<P>;
    const std::size_t dimension = traits::fixed_dimension ? Quorix::dimension_of(P()) : 4;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    auto check = [&](const Tree& tree, const std::vector<P>& queries, const std::string& what) {
        for (const auto width : {Quorix::detail::compact_width::narrowest, Quorix::detail::compact_width::wide}) {
            const CompactTree<P> compact(tree, std::vector<std::uint64_t>{}, width);
            compact.visit([&](const auto& form) {
                using Form = std::decay_t<decltype(form)>;
                const std::string links = compact.wide() ? ", wide links" : ", narrow links";
                std::vector<std::size_t> expected(queries.size());
                for (std::size_t i = 0; i < queries.size(); ++i)
                    expected[i] = plain_descent(form, traits::coordinates(queries[i]));

                detail::leaf_finder<Form> one_at_a_time(form);
                for (std::size_t i = 0; i < queries.size(); ++i)
                    ASSERT_EQ(one_at_a_time(traits::coordinates(queries[i])), expected[i])
                        << what << links << ", query " << i;

                // Runs of every length around the eight in step, one finder across them
                // as a batch worker keeps it from chunk to chunk.
                for (const std::size_t run : {1, 7, 8, 9, 20, 256, 100000}) {
                    detail::leaf_finder<Form> by_runs(form);
                    std::vector<std::size_t> found(queries.size(), static_cast<std::size_t>(-1));
                    for (std::size_t begin = 0; begin < queries.size(); begin += run) {
                        const std::size_t end = std::min(queries.size(), begin + run);
                        by_runs.find_run(
                            end - begin, [&](std::size_t i) { return traits::coordinates(queries[begin + i]); },
                            found.data() + begin);
                    }
                    ASSERT_EQ(found, expected) << what << links << ", runs of " << run;
                }
            });
        }
    };
    // Points with a coordinate made infinite or NaN, each beside the point it came from.
    auto with_odd_values = [&](std::vector<P> queries, const std::vector<P>& from) {
        for (std::size_t i = 0; i < 60; ++i) {
            P q = from[i * 7 % from.size()];
            traits::coordinates(q)[i % dimension] = i % 3 == 0 ? nan : (i % 2 ? inf : -inf);
            queries.push_back(q);
            queries.push_back(from[i * 7 % from.size()]);
        }
        return queries;
    };

    // Deep trees of small leaves and shallow ones of large leaves, on ties and on spread.
    const std::pair<Shape, std::size_t> cases[] = {
        {Shape::grid, 3}, {Shape::duplicates, 6}, {Shape::uniform, 1}, {Shape::uniform, 32}};
    for (const auto& shape_and_leaf : cases) {
        const Shape shape = shape_and_leaf.first;
        const std::size_t leaf = shape_and_leaf.second;
        const std::vector<P> cloud = make_cloud<P>(shape, 1500, 47, dimension);
        std::vector<P> queries = cloud;  // in the cloud's order, then by the first coordinate
        std::vector<P> sorted = cloud;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const P& a, const P& b) { return traits::coordinates(a)[0] < traits::coordinates(b)[0]; });
        queries.insert(queries.end(), sorted.begin(), sorted.end());
        const std::vector<P> far = make_queries(cloud, shape, 200, 53, dimension);
        queries.insert(queries.end(), far.begin(), far.end());
        check(Quorix::build_tree<typename Tree::split_policy>(cloud, leaf), with_odd_values(queries, cloud),
              std::string(shape_name(shape)) + " cloud, leaves of " + std::to_string(leaf));
    }

    // A chain of 20 inner nodes, each with a leaf as its first child: leaves at every
    // depth, so that the eight points descending in step reach theirs at different
    // levels, deeper than eight levels. Each split cuts a coordinate a little lower.
    const std::vector<P> points = make_cloud<P>(Shape::uniform, 40, 59, dimension);
    float lowest = inf, highest = -inf;
    for (const P& p : points)
        for (std::size_t d = 0; d < dimension; ++d) {
            lowest = std::min(lowest, traits::coordinates(p)[d]);
            highest = std::max(highest, traits::coordinates(p)[d]);
        }
    const int levels = 20;
    std::vector<NodeLayout> chain = {link(1)};
    for (int l = 0; l < levels; ++l) {
        const float value = highest - (highest - lowest) * static_cast<float>(l + 1) / static_cast<float>(levels + 1);
        chain.push_back(inner(2 * l + 2, 2 * l + 3, static_cast<std::uint64_t>(l) % dimension, value));
        chain.push_back(leaf({static_cast<std::uint64_t>(l) % points.size()}));
    }
    chain.push_back(leaf({}));
    check(hand_tree<P, typename Tree::split_policy>(points, chain),
          with_odd_values(make_queries(points, Shape::uniform, 300, 61, dimension), points), "a chain of leaves");
}

// Layouts no builder makes: a point in two leaves, a leaf with no points, leaves that
// list their points backwards, a root that is a leaf, a header without a root.
TYPED_TEST(CompactWalks, HandBuiltLayouts) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using traits = Quorix::detail::point_traits<P>;
    const std::size_t dimension = traits::fixed_dimension ? Quorix::dimension_of(P()) : 3;
    std::vector<P> points = make_cloud<P>(Shape::grid, 12, 3, dimension);
    const std::vector<P> queries = make_queries(points, Shape::grid, 20, 5, dimension);
    const std::vector<NodeLayout> repeated = {link(1),
                                              inner(2, 3, 0, 3.0f),
                                              leaf({5, 1, 0, 7, 3}),
                                              inner(4, 5, 1, 2.0f),
                                              leaf({}),
                                              leaf({11, 7, 9, 2, 4, 6, 8, 10})};
    expect_batches_match(hand_tree<P, typename Tree::split_policy>(points, repeated), queries, {1.0f, 9.0f},
                         "points in two leaves, an empty leaf");
    const std::vector<NodeLayout> one_leaf = {link(1), leaf({3, 2, 1, 0, 11, 10})};
    expect_batches_match(hand_tree<P, typename Tree::split_policy>(points, one_leaf), queries, {2.0f}, "a root leaf");
    const std::vector<NodeLayout> header_only = {leaf({0, 1, 2, 3})};
    expect_batches_match(hand_tree<P, typename Tree::split_policy>(points, header_only), queries, {2.0f},
                         "the header as the only leaf");
}

// The compact tree keeps what it needs: the rows do not depend on the tree or the map
// staying alive once a batch object (or the shared compact tree) is made.
TEST(CompactWalks, BatchesOutliveTheTreeTheyWereMadeFrom) {
    using P = Quorix::vector3f;
    using Tree = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
    const std::vector<P> cloud = make_cloud<P>(Shape::clustered, 3000, 7, 3);
    const std::vector<P> queries = make_queries(cloud, Shape::clustered, 100, 9, 3);
    auto ordered = std::make_unique<Quorix::LeafOrderedTree<P, Quorix::BalancedSplitPolicy>>(
        Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(cloud));
    const Tree plain = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud);
    const nclosest::options settings(6);
    const batch_nclosest_result expected = batch_nclosest<Tree>(plain).search_exact(queries, settings);
    const batch_nclosest<Tree> batch(*ordered);
    const auto compact = std::make_shared<const CompactTree<P>>(*ordered);
    ordered.reset();
    EXPECT_TRUE(same_rows(expected, batch.search_exact(queries, settings)));
    EXPECT_TRUE(same_rows(expected, batch_nclosest<Tree>(compact).search_exact(queries, settings)));
    EXPECT_EQ(compact->size(), cloud.size());
    EXPECT_EQ(compact->dimension(), 3u);
    EXPECT_FALSE(compact->wide());
    EXPECT_THROW(batch_nclosest<Tree>(std::shared_ptr<const CompactTree<P>>()), std::invalid_argument);
}

}  // namespace

namespace {

// A child's box is placed inside a sphere, partly in or outside it by its nearest and
// farthest corners, all coordinates at once: the answer of the scalar sums for every
// box, including boxes of one point, queries on a box's middle (where the farthest
// corner is the lower one), boxes whose faces' sum needs more than a double's bits
// with the query on half the larger face, coordinates near the float range's end
// (whose corner sums overflow in single precision), and infinite and NaN query
// coordinates. Squared radii on the farthest corner's sum and one float either side
// catch a farthest sum one bit off. Both ways of picking the farthest corner are
// asked where they apply: by comparison, always, and by the larger term, for finite
// queries.
template <class Form>
void expect_child_positions_as_scalar(std::uint32_t seed) {
    constexpr std::size_t D = Form::fixed_dimension;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float scales[] = {1.0f, 1e-30f, 1e30f, 3e38f};
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::nanf("")};
    std::size_t seen[3] = {0, 0, 0};
    for (int round = 0; round < 20000; ++round) {
        const float scale = scales[round % 4];
        // A child's box, followed by whatever its parent holds next.
        float box[4 * D + 4];
        float x[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        bool tidy_box = true;
        for (float& f : box) f = unit(random) * scale;
        for (std::size_t k = 0; k < D; ++k) {
            if (box[k] > box[D + k]) std::swap(box[k], box[D + k]);
            if (round % 7 == 0) box[D + k] = box[k];  // a box of one point
            const int pick = static_cast<int>(random() % 8);
            if (pick == 0) {
                x[k] = box[k] / 2 + box[D + k] / 2;  // the middle, where it is exact
            } else if (pick == 2 && round % 5 == 0) {
                // A face 2^-40 of the other: their sum rounds in double, and the query
                // lies on half the larger face.
                const float large = (0.5f + std::abs(unit(random))) * (scale < 1.0f ? 1.0f : scale / 4);
                const float small = large * 0x1p-40f * (0.5f + std::abs(unit(random)));
                const bool above = random() % 2 == 0;
                box[k] = above ? small : -large;
                box[D + k] = above ? large : -small;
                x[k] = (above ? large : -large) / 2;
            } else if (pick == 1 && round % 13 == 0) {
                x[k] = specials[random() % 3];
            } else {
                x[k] = unit(random) * scale * 1.5f;
            }
            // A box one float wide near the float range's end, the query on one of its
            // corners: the corners' sum overflows, yet the farther corner must be picked.
            if (round % 11 == 0) {
                box[k] = std::numeric_limits<float>::max() / (1.0f + std::abs(unit(random)));
                box[D + k] = std::nextafter(box[k], std::numeric_limits<float>::infinity());
                x[k] = random() % 2 == 0 ? box[k] : box[D + k];
            }
            // A face that only an untidy form has: infinite (either way round) or NaN.
            if (round % 17 == 0 && random() % 2 == 0) {
                box[(random() % 2) * D + k] = specials[random() % 3];
                tidy_box = false;
            }
        }
        const detail::walks_default::walk_query<Form> q(x, D);
        const bool all_finite = tidy_box && q.finite();
        const float r2 = std::abs(unit(random)) * scale * scale * 2.0f;
        const float farthest = Quorix::detail::box_sum<D>(x, box, box + D, Quorix::detail::farthest_of);
        const float inf = std::numeric_limits<float>::infinity();
        for (float radius2 : {r2, 0.0f, inf, farthest, std::nextafter(farthest, 0.0f), std::nextafter(farthest, inf)}) {
            const auto expected = detail::walks_default::sphere_position(box, q, radius2);
            for (const bool tidy : {false, true}) {
                if (tidy && !all_finite) continue;
                ASSERT_EQ(detail::walks_default::sphere_position_of_child(box, q, radius2, tidy), expected)
                    << "round " << round << ", squared radius " << radius2 << (tidy ? ", by the larger term" : "");
#ifdef QUORIX_AVX2_LANES
                if (detail::processor_has_avx2()) {
                    const detail::walks_avx2::walk_query<Form> wide(x, D);
                    ASSERT_EQ(detail::walks_avx2::sphere_position_of_child(box, wide, radius2, tidy), expected)
                        << "round " << round << (tidy ? ", by the larger term" : "");
                }
#endif
            }
            ++seen[static_cast<int>(expected)];
        }
    }
    for (std::size_t count : seen) EXPECT_GT(count, 100u) << "every position should be met";
}

TEST(CompactWalks, SpherePositionsOfChildBoxesAreTheScalarSums) {
    expect_child_positions_as_scalar<Quorix::detail::compact_form<Quorix::vector4f<2>, std::uint32_t>>(11);
    expect_child_positions_as_scalar<Quorix::detail::compact_form<Quorix::vector4f<3>, std::uint32_t>>(12);
}

using NdForm = Quorix::detail::compact_form<Quorix::vectorNf, std::uint32_t>;

// A squared distance summed one term at a time in coordinate order, over the first
// `count` coordinates: what every walk's sums must equal.
float partial_sum(const float* a, const float* b, std::size_t count) {
    float s = 0.0f;
    for (std::size_t k = 0; k < count; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
    return s;
}

// One group of an N-D leaf through group_candidates, for each lane width; the sums come
// back as floats, so that no vector crosses between code for different instruction sets.
unsigned sse2_group(const detail::walks_default::leaf_columns<NdForm>& leaf, std::size_t j,
                    const detail::walks_default::walk_query<NdForm>& q, float bound, unsigned valid, float* sums) {
    using lanes = detail::walks_default::lanes;
    lanes::vec s;
    const unsigned candidates = detail::walks_default::group_candidates(leaf, j, q, lanes::broadcast(bound), valid, s);
    lanes::store(sums, s);
    return candidates;
}
#ifdef QUORIX_AVX2_LANES
__attribute__((target("avx2"))) unsigned avx2_group(const detail::walks_avx2::leaf_columns<NdForm>& leaf, std::size_t j,
                                                    const detail::walks_avx2::walk_query<NdForm>& q, float bound,
                                                    unsigned valid, float* sums) {
    using lanes = detail::walks_avx2::lanes;
    lanes::vec s;
    const unsigned candidates = detail::walks_avx2::group_candidates(leaf, j, q, lanes::broadcast(bound), valid, s);
    lanes::store(sums, s);
    return candidates;
}
#endif

// A leaf's group may be left early, but its candidates are those of the full sums: the
// lanes below the bound, none at it. Every group of every leaf is asked against bounds
// that sit exactly on a point's distance and on each of its partial sums (where a group
// may be left), one float either side of them, and 0 and infinity; tie-heavy clouds
// put many lanes on the same bound at once, and leaf sizes leave part groups, whose
// lanes past the leaf must count for nothing. Where a group has candidates, its sums
// are the full ones, bit for bit.
TEST(CompactWalks, GroupsAreLeftOnlyWhereNoLaneCanBeACandidate) {
    using P = Quorix::vectorNf;
    const float inf = std::numeric_limits<float>::infinity();
    struct group_case {
        std::size_t dimension;
        Shape shape;
        std::size_t leaf;
    };
    const group_case cases[] = {{8, Shape::uniform, 13}, {16, Shape::uniform, 13}, {16, Shape::duplicates, 11},
                                {16, Shape::grid, 21},   {17, Shape::grid, 9},     {20, Shape::clustered, 30},
                                {33, Shape::uniform, 12}};
    for (const group_case& c : cases) {
        const std::vector<P> cloud = make_cloud<P>(c.shape, 160, 67, c.dimension);
        const std::vector<P> queries = make_queries(cloud, c.shape, 4, 71, c.dimension);
        const CompactTree<P> compact(Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, c.leaf));
        compact.visit([&](const auto& form) {
            if constexpr (std::is_same<std::decay_t<decltype(form)>, NdForm>::value) {
                for (const P& query : queries) {
                    const float* x = Quorix::detail::point_traits<P>::coordinates(query);
                    const detail::walks_default::walk_query<NdForm> q4(x, c.dimension);
#ifdef QUORIX_AVX2_LANES
                    const detail::walks_avx2::walk_query<NdForm> q8(x, c.dimension);
#endif
                    for (const auto& node : form.leaves) {
                        const detail::walks_default::leaf_columns<NdForm> leaf4(form, node);
                        std::vector<std::vector<float>> points(node.count, std::vector<float>(c.dimension));
                        std::vector<float> bounds = {0.0f, inf, std::numeric_limits<float>::quiet_NaN()};
                        for (std::size_t j = 0; j < node.count; ++j) {
                            for (std::size_t k = 0; k < c.dimension; ++k) points[j][k] = form.column(node, k)[j];
                            for (std::size_t k = 1; k <= c.dimension; ++k) {
                                const float s = partial_sum(x, points[j].data(), k);
                                bounds.insert(bounds.end(), {s, std::nextafter(s, 0.0f), std::nextafter(s, inf)});
                            }
                        }
                        auto check = [&](std::size_t width, auto group) {
                            for (std::size_t j = 0; j < node.count; j += width) {
                                const std::size_t lanes = std::min(width, node.count - j);
                                for (const float bound : bounds) {
                                    unsigned expected = 0;
                                    for (std::size_t l = 0; l < lanes; ++l)
                                        if (!(partial_sum(x, points[j + l].data(), c.dimension) >= bound))
                                            expected |= 1u << l;
                                    float sums[8];
                                    const unsigned got = group(j, bound, (1u << lanes) - 1, sums);
                                    ASSERT_EQ(got, expected) << c.dimension << "-D " << shape_name(c.shape) << ", "
                                                             << width << " lanes, point " << j << ", bound " << bound;
                                    for (std::size_t l = 0; got != 0 && l < lanes; ++l)
                                        ASSERT_EQ(bits(sums[l]),
                                                  bits(partial_sum(x, points[j + l].data(), c.dimension)));
                                }
                            }
                        };
                        check(4, [&](std::size_t j, float bound, unsigned valid, float* sums) {
                            return sse2_group(leaf4, j, q4, bound, valid, sums);
                        });
#ifdef QUORIX_AVX2_LANES
                        if (detail::processor_has_avx2()) {
                            const detail::walks_avx2::leaf_columns<NdForm> leaf8(form, node);
                            check(8, [&](std::size_t j, float bound, unsigned valid, float* sums) {
                                return avx2_group(leaf8, j, q8, bound, valid, sums);
                            });
                        }
#endif
                    }
                }
            }
        });
    }
}

// The N-D box test of a tidy form and a finite query says what the bounded scalar sum
// says, for boxes in 1 to 17 coordinates (fewer, as many and more than a lane width,
// with a part width at the end), queries inside, outside and on a face, bounds on the
// box's distance, one float either side of it and on its partial sums, and magnitudes
// whose sums overflow to infinity.
TEST(CompactWalks, TidyBoxTestsAreTheBoundedSums) {
    std::mt19937 random(73);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float scales[] = {1.0f, 1e-20f, 1e19f, 3e38f};
    std::size_t beyond = 0, not_beyond = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t dimension = 1 + static_cast<std::size_t>(round) % 17;
        const float scale = scales[(round / 17) % 4];
        std::vector<float> box(2 * dimension), x(dimension);
        for (std::size_t k = 0; k < dimension; ++k) {
            box[k] = unit(random) * scale;
            box[dimension + k] = unit(random) * scale;
            if (box[k] > box[dimension + k]) std::swap(box[k], box[dimension + k]);
            const int pick = static_cast<int>(random() % 4);
            x[k] = pick == 0 ? box[k] : pick == 1 ? box[dimension + k] : unit(random) * scale * 1.5f;
        }
        const detail::walks_default::walk_query<NdForm> q4(x.data(), dimension);
        std::vector<float> bounds = {0.0f, inf, std::abs(unit(random)) * scale * scale};
        float s = 0.0f;
        for (std::size_t k = 0; k < dimension; ++k) {
            const float d = x[k] - Quorix::detail::clamp_to(x[k], box[k], box[dimension + k]);
            s += d * d;
            bounds.insert(bounds.end(), {s, std::nextafter(s, 0.0f), std::nextafter(s, inf)});
        }
        for (const float r2 : bounds) {
            const bool expected = Quorix::detail::box_sum_bounded(x.data(), box.data(), box.data() + dimension,
                                                                  dimension, r2, Quorix::detail::clamp_to) > r2;
            ASSERT_EQ(detail::walks_default::tidy_box_beyond(box.data(), q4, r2), expected)
                << "round " << round << ", " << dimension << "-D, bound " << r2;
#ifdef QUORIX_AVX2_LANES
            if (detail::processor_has_avx2()) {
                const detail::walks_avx2::walk_query<NdForm> q8(x.data(), dimension);
                ASSERT_EQ(detail::walks_avx2::tidy_box_beyond(box.data(), q8, r2), expected)
                    << "round " << round << ", " << dimension << "-D, bound " << r2;
            }
#endif
            ++(expected ? beyond : not_beyond);
        }
    }
    EXPECT_GT(beyond, 1000u);
    EXPECT_GT(not_beyond, 1000u);
}

}  // namespace
