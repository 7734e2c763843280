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
    nclosest::options loose(8);
    loose.epsilon = 0.5f;
    settings.push_back(loose);
    nclosest::options budget(4);
    budget.max_leaves = 2;
    settings.push_back(budget);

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

// Infinite and NaN coordinates in points (after the build) and in queries: the walks
// must then decide every box exactly as the tree's searches do, without the shortcuts
// that only finite values allow.
TYPED_TEST(CompactWalks, NonFiniteValuesKeepTheTreesDecisions) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using traits = Quorix::detail::point_traits<P>;
    const std::size_t dimension = traits::fixed_dimension ? Quorix::dimension_of(P()) : 4;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Tree tree = Quorix::build_tree<typename Tree::split_policy>(make_cloud<P>(Shape::grid, 600, 41, dimension), 5);
    std::vector<P> queries = make_queries(tree.points, Shape::grid, 30, 43, dimension);
    expect_batches_match(tree, queries, {0.5f, 4.0f}, "finite grid");
    for (std::size_t i = 0; i < tree.points.size(); i += 23)
        traits::coordinates(tree.points[i])[i % dimension] = i % 3 == 0 ? nan : (i % 2 ? inf : -inf);
    for (float odd : {inf, -inf, nan}) {
        P q = queries[1];
        traits::coordinates(q)[0] = odd;
        queries.push_back(q);
    }
    expect_batches_match(tree, queries, {0.5f, 4.0f, inf}, "grid with infinite and NaN coordinates");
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
// corner is the lower one), coordinates near the float range's end (whose corner sums
// overflow in single precision), and infinite and NaN query coordinates.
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
        for (float& f : box) f = unit(random) * scale;
        for (std::size_t k = 0; k < D; ++k) {
            if (box[k] > box[D + k]) std::swap(box[k], box[D + k]);
            if (round % 7 == 0) box[D + k] = box[k];  // a box of one point
            const int pick = static_cast<int>(random() % 8);
            if (pick == 0)
                x[k] = box[k] / 2 + box[D + k] / 2;  // the middle, where it is exact
            else if (pick == 1 && round % 13 == 0)
                x[k] = specials[random() % 3];
            else
                x[k] = unit(random) * scale * 1.5f;
            // A box one float wide near the float range's end, the query on one of its
            // corners: the corners' sum overflows, yet the farther corner must be picked.
            if (round % 11 == 0) {
                box[k] = std::numeric_limits<float>::max() / (1.0f + std::abs(unit(random)));
                box[D + k] = std::nextafter(box[k], std::numeric_limits<float>::infinity());
                x[k] = random() % 2 == 0 ? box[k] : box[D + k];
            }
        }
        const detail::walks_default::walk_query<Form> q(x, D);
        const float r2 = std::abs(unit(random)) * scale * scale * 2.0f;
        for (float radius2 : {r2, 0.0f, std::numeric_limits<float>::infinity()}) {
            const auto expected = detail::walks_default::sphere_position(box, q, radius2);
            ASSERT_EQ(detail::walks_default::sphere_position_of_child(box, q, radius2), expected)
                << "round " << round << ", squared radius " << radius2;
#ifdef QUORIX_AVX2_LANES
            if (detail::processor_has_avx2()) {
                const detail::walks_avx2::walk_query<Form> wide(x, D);
                ASSERT_EQ(detail::walks_avx2::sphere_position_of_child(box, wide, radius2), expected)
                    << "round " << round;
            }
#endif
            ++seen[static_cast<int>(expected)];
        }
    }
    for (std::size_t count : seen) EXPECT_GT(count, 100u) << "every position should be met";
}

TEST(CompactWalks, SpherePositionsOfChildBoxesAreTheScalarSums) {
    expect_child_positions_as_scalar<Quorix::detail::compact_form<Quorix::vector4f<2>, std::uint32_t>>(11);
    expect_child_positions_as_scalar<Quorix::detail::compact_form<Quorix::vector4f<3>, std::uint32_t>>(12);
}

}  // namespace
