// search_exact against a brute-force oracle, for every point type, policy and shape.
#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::Queries::nclosest;

// Holds no state: each Case only names a point_type and a split_policy, and every test body builds
// its own trees, stack and results.
template <class Case>
class SearchExactDifferential : public ::testing::Test {};

TYPED_TEST_SUITE(SearchExactDifferential, AllTrees, );  // the empty name generator keeps clang -Wpedantic quiet

TYPED_TEST(SearchExactDifferential, MatchesBruteForceRecordByRecord) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    const Shape shapes[] = {Shape::uniform, Shape::clustered, Shape::grid, Shape::duplicates};
    // Keep 3 in this list: it is the only entry that fixed-dimension point types run.
    const std::size_t dimensions[] = {0, 1, 3, 4, 5, 8, 17};
    // Covers the empty cloud, a single point, and 7, just above the leaf size of 5 passed to
    // build_tree below.
    const std::size_t sizes[] = {0, 1, 7, 300, 2000};
    for (Shape shape : shapes)
        for (std::size_t dimension : dimensions) {
            // make_cloud ignores the requested dimension for these types and uses P::size(), so
            // other entries would only repeat the same kind of cloud.
            if (Quorix::detail::point_traits<P>::fixed_dimension && dimension != 3) continue;
            for (std::size_t size : sizes) {
                // Gives each combination a repeatable cloud: 300 grid points in dimension 3 get
                // 39300 + 21 + 2 = 39323.
                const std::uint32_t seed =
                    static_cast<std::uint32_t>(size * 131 + dimension * 7 + static_cast<int>(shape));
                SCOPED_TRACE(::testing::Message() << shape_name(shape) << " cloud, " << size << " points, dimension "
                                                  << dimension << ", seed " << seed);
                const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, dimension), 5);
                Quorix::check_tree(tree);
                // One stack serves all searches of this tree, so each search must leave it empty
                // for the next.
                Quorix::TraversalStack<P> stack;
                // Unless the cloud is empty, every third query is a copy of a cloud point (7 of
                // the 20), so zero distances occur too.
                for (const P& query : make_queries(tree.points, shape, 20, seed, dimension)) {
                    // 0 asks for nothing, while 50 exceeds the three smallest clouds.
                    for (std::uint64_t n : {0u, 1u, 8u, 50u}) {
                        for (float radius : {1.0f, 30.0f, 1e30f}) {
                            nclosest::options options(n);
                            // 1e30f stands for no limit: max_distance then keeps its default.
                            if (radius < 1e29f) options.max_distance = radius;
                            // A pre-filled neighbourhood stays in front, untouched.
                            Quorix::Queries::neighborhood<P> found{{7, -1.0f, nullptr}};
                            nclosest::search_exact(tree, query, options, found, stack);
                            ASSERT_TRUE(stack.empty());
                            // Stops the test here if the result is empty, since found[0] and the
                            // erase below need an element.
                            ASSERT_GE(found.size(), 1u);
                            EXPECT_EQ(found[0].index, 7u);
                            // Drops the pre-filled record so that only what the search appended is
                            // compared with the oracle.
                            found.erase(found.begin());
                            ASSERT_TRUE(same_records(brute_force_exact(tree, query, options), found))
                                << "n " << n << ", radius " << radius;
                        }
                    }
                }
            }
        }
}

// n near the cloud's size, where the records are kept in a heap and sorted at the end:
// ties must still come out in walk order and a point tying the n-th place reached
// later must still be left out, so the clouds are tie-heavy.
TYPED_TEST(SearchExactDifferential, LargeNMatchesBruteForceRecordByRecord) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    const std::size_t size = 700;
    // In dimension 2 the grid has 7 * 7 = 49 positions for 700 points, so some position holds at
    // least 15, and duplicates has only 4 positions.
    for (Shape shape : {Shape::grid, Shape::duplicates, Shape::uniform}) {
        for (std::size_t dimension : {2u, 3u, 6u}) {
            if (Quorix::detail::point_traits<P>::fixed_dimension && dimension != 3) continue;
            // The trace omits the seed, but it follows from the shape and dimension shown there:
            // duplicates in dimension 6 gives 102 + 3 = 105.
            const std::uint32_t seed = static_cast<std::uint32_t>(dimension * 17 + static_cast<int>(shape));
            SCOPED_TRACE(::testing::Message() << shape_name(shape) << " cloud, dimension " << dimension);
            const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, dimension), 4);
            Quorix::TraversalStack<P> stack;
            for (const P& query : make_queries(tree.points, shape, 4, seed, dimension)) {
                // 699, 700 and 705 lie just below, at and above the cloud's size.
                for (std::uint64_t n : {64u, 100u, 350u, 699u, 700u, 705u}) {
                    for (float radius : {3.0f, 1e30f}) {
                        nclosest::options options(n);
                        if (radius < 1e29f) options.max_distance = radius;
                        Quorix::Queries::neighborhood<P> found{{7, -1.0f, nullptr}};
                        nclosest::search_exact(tree, query, options, found, stack);
                        ASSERT_TRUE(stack.empty());
                        EXPECT_EQ(found[0].index, 7u);
                        found.erase(found.begin());
                        ASSERT_TRUE(same_records(brute_force_exact(tree, query, options), found))
                            << "n " << n << ", radius " << radius;
                    }
                }
            }
        }
    }
}

}  // namespace
