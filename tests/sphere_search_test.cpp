// The sphere range search against brute force, on hand-built trees that show what it
// does with boxes alone, and from several threads at once.
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/hand_tree.hpp"
#include "support/oracle.hpp"
#include "support/points.hpp"
#include "support/sphere_oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::Queries::inside_volume;
using Quorix::Queries::neighborhood;

template <class Case>
class SphereSearchDifferential : public ::testing::Test {};

TYPED_TEST_SUITE(SphereSearchDifferential, SphereTrees, ::testing::internal::DefaultNameGenerator);

// Record by record against the walk, and as a set against a plain scan of the
// points (the builder's boxes are tight, so a box taken whole never holds a point
// that a distance test would reject).
TYPED_TEST(SphereSearchDifferential, MatchesWalkOracleAndBruteForce) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    const Shape shapes[] = {Shape::uniform, Shape::clustered, Shape::grid, Shape::duplicates};
    const std::size_t dimensions[] = {0, 1, 3, 4, 5, 8, 17};
    const std::size_t sizes[] = {0, 1, 7, 300, 2000};
    const std::size_t leaf_sizes[] = {1, 5, 40};  // 40: leaves measured in more than one batch
    for (Shape shape : shapes)
        for (std::size_t dimension : dimensions) {
            if (Quorix::detail::point_traits<P>::fixed_dimension && dimension != 3) continue;
            for (std::size_t size : sizes)
                for (std::size_t leaf_size : leaf_sizes) {
                    const std::uint32_t seed = static_cast<std::uint32_t>(size * 131 + dimension * 7 + leaf_size * 3 +
                                                                          static_cast<int>(shape));
                    SCOPED_TRACE(::testing::Message()
                                 << shape_name(shape) << " cloud, " << size << " points, dimension " << dimension
                                 << ", leaf size " << leaf_size << ", seed " << seed);
                    const auto tree =
                        Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, dimension), leaf_size);
                    Quorix::check_tree(tree);
                    inside_volume<Quorix::KdTree<P, Policy>> handle(tree);
                    for (const P& centre : make_queries(tree.points, shape, 12, seed, dimension))
                        for (float r2 : interesting_squared_radii(tree.points, centre)) {
                            const auto sphere = sphere_with_squared_radius(centre, r2);
                            // What the neighbourhood held before stays in front, untouched.
                            neighborhood<P> found{{7, -1.0f, nullptr}};
                            handle.search(sphere, found);
                            ASSERT_TRUE(handle.ws->stack.empty());
                            ASSERT_EQ(found[0].index, 7u);
                            ASSERT_EQ(found[0].squared_distance, -1.0f);
                            found.erase(found.begin());
                            ASSERT_TRUE(same_records(sphere_walk_oracle(tree, sphere), found))
                                << "squared radius " << r2;
                            ASSERT_EQ(brute_force_inside(tree.points, sphere), sorted_indices(found))
                                << "squared radius " << r2;
                        }
                }
        }
}

template <class P>
class SphereSearchHandBuilt : public ::testing::Test {};
TYPED_TEST_SUITE(SphereSearchHandBuilt, PointTypes, ::testing::internal::DefaultNameGenerator);

// Root [0,4]^d with leaves A = [0,2] x [0,4]... (first child) and B = [2,4] x [0,4]...
// (second child). Point 1 lies far outside its leaf's box on purpose: only a search
// that takes a contained box without measuring reports it.
template <class P>
Quorix::KdTree<P, Quorix::BalancedSplitPolicy> split_square() {
    return hand_tree<P>({point<P>({1, 1, 1}), point<P>({50, 50, 50}), point<P>({3, 3, 3}), point<P>({3, 1, 1})},
                        // a repeated index is reported once per mention
                        {link(1), inner(2, 3, 0, 2.0f), leaf({0, 1}), leaf({2, 3, 2})},
                        [](NodeBlock<P>& nodes, std::vector<P>&) {
                            nodes[1].box = {point<P>({0, 0, 0}), point<P>({4, 4, 4})};
                            nodes[2].box = {point<P>({0, 0, 0}), point<P>({2, 4, 4})};
                            nodes[3].box = {point<P>({2, 0, 0}), point<P>({4, 4, 4})};
                        });
}

TYPED_TEST(SphereSearchHandBuilt, TakesContainedBoxesWithoutMeasuringAndOrdersSecondChildFirst) {
    using P = TypeParam;
    const auto tree = split_square<P>();
    inside_volume<Quorix::KdTree<P, Quorix::BalancedSplitPolicy>> handle(tree);
    const P centre = point<P>({2, 2, 2});
    // The root's farthest corner lies at squared distance 8 (2-D) or 12 (3-D).
    const float corner = Quorix::distance_squared(centre, point<P>({0, 0, 0}));
    struct Case {
        float squared_radius;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {1e30f, {2, 3, 2, 0, 1}},       // contains the root: point 1 is taken on its box alone
        {corner, {2, 3, 2, 0, 1}},      // farthest corner exactly on the surface: still contained
        {corner - 1.0f, {2, 3, 2, 0}},  // partly inside: the points are measured
        {0.0f, {}},                     // only points at the centre
        {-1.0f, {}},                    // negative: finds nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "squared radius " << c.squared_radius);
        neighborhood<P> found;
        handle.search(sphere_with_squared_radius(centre, c.squared_radius), found);
        std::vector<std::uint64_t> indices;
        for (const auto& record : found) {
            indices.push_back(record.index);
            EXPECT_EQ(record.squared_distance, 0.0f);
            EXPECT_EQ(record.point, tree.points.data() + record.index);
        }
        EXPECT_EQ(c.expected, indices);
        EXPECT_TRUE(handle.ws->stack.empty());
    }
    // A sphere far from the root's box appends nothing.
    neighborhood<P> found;
    handle.search(sphere_with_squared_radius(point<P>({100, 100, 100}), 100.0f), found);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(handle.ws->stack.empty());
}

// A header without children is the root and is searched as a leaf: its index list
// decides, an empty list finds nothing, and a point whose squared distance is NaN
// (infinite coordinates: inf - inf) is not beyond the sphere, so it is reported.
TYPED_TEST(SphereSearchHandBuilt, HeaderLeafAndNaNDistances) {
    using P = TypeParam;
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<P> points{point<P>({0, 0, 0}), point<P>({inf, 0, 0}), point<P>({5, 0, 0})};
    struct Case {
        std::vector<std::uint64_t> indices;
        P centre;
        float squared_radius;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {{0, 1, 2}, point<P>({inf, 0, 0}), 100.0f, {1}},     // partly inside; only the NaN distance passes
        {{2, 0, 2}, point<P>({1, 0, 0}), 16.0f, {2, 0, 2}},  // point 2 on the surface, point 0 inside
        {{2, 0}, point<P>({1, 0, 0}), 15.0f, {0}},
        {{}, point<P>({1, 0, 0}), 1e30f, {}},
    };
    for (const Case& c : cases) {
        const auto tree = hand_tree<P>(points, {leaf(c.indices)}, [&](NodeBlock<P>& nodes, std::vector<P>&) {
            nodes[0].box = {point<P>({0, 0, 0}), point<P>({inf, 1, 1})};
        });
        inside_volume<Quorix::KdTree<P, Quorix::BalancedSplitPolicy>> handle(tree);
        ASSERT_EQ(handle.ws->root.position, tree.header);
        neighborhood<P> found;
        handle.search(sphere_with_squared_radius(c.centre, c.squared_radius), found);
        std::vector<std::uint64_t> indices;
        for (const auto& record : found) indices.push_back(record.index);
        EXPECT_EQ(c.expected, indices) << "squared radius " << c.squared_radius;
    }
}

// Handles made separately from one tree search it at once, each into its own result.
TEST(SphereSearchThreads, SeparateHandlesSearchOneTreeAtOnce) {
    using P = Quorix::vector3f;
    using Tree = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
    const std::uint32_t seed = 20240611;
    const auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(Shape::clustered, 20000, seed));
    const auto centres = make_queries(tree.points, Shape::clustered, 200, seed);
    std::vector<Tessary::Solids::Sphere<P>> spheres;
    for (std::size_t i = 0; i < centres.size(); ++i)
        spheres.push_back(sphere_with_squared_radius(centres[i], static_cast<float>(1 + (i % 7) * (i % 7) * 4)));

    std::vector<neighborhood<P>> expected(spheres.size());
    {
        inside_volume<Tree> handle(tree);
        for (std::size_t i = 0; i < spheres.size(); ++i) handle.search(spheres[i], expected[i]);
    }
    const std::size_t thread_count = 3;
    std::vector<std::vector<neighborhood<P>>> results(thread_count, std::vector<neighborhood<P>>(spheres.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            inside_volume<Tree> handle(tree);
            // Each thread runs the spheres in its own order (steps prime to their
            // count), so the walks interleave.
            const std::size_t steps[] = {1, 3, 7};
            for (std::size_t k = 0; k < spheres.size(); ++k) {
                const std::size_t i = (k * steps[t] + t * 37) % spheres.size();
                handle.search(spheres[i], results[t][i]);
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < thread_count; ++t)
        for (std::size_t i = 0; i < spheres.size(); ++i)
            ASSERT_TRUE(same_records(expected[i], results[t][i]))
                << "thread " << t << ", sphere " << i << ", seed " << seed;
}

}  // namespace
