// The builder for every point type and split policy: the trees it makes meet every
// requirement of the queries, follow their policy, and bad input is refused by name.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::vector2f;
using Quorix::vector3f;
using Quorix::vectorNf;

// Case is a tree type from AllTrees. The tests read its point_type and split_policy and build
// their own trees from those two.
template <class Case>
class BuildTree : public ::testing::Test {};
TYPED_TEST_SUITE(BuildTree, AllTrees, );  // the empty name generator keeps clang -Wpedantic quiet

template <class P>
using traits = Quorix::detail::point_traits<P>;

// Compares stored bytes, not float values, so a zero whose sign changed counts as a difference and
// a NaN with unchanged bits counts as equal.
template <class P>
bool same_bits(const P& a, const P& b) {
    if constexpr (traits<P>::fixed_dimension) {
        return std::memcmp(a.data, b.data, sizeof a.data) == 0;  // the padding too
    } else {
        // Points without coordinates have no storage: memcmp must not see their null pointers.
        return a.size() == b.size() &&
               (a.size() == 0 || std::memcmp(a.data().begin(), b.data().begin(), a.size() * sizeof(float)) == 0);
    }
}

// Depth of a median split of m points into leaves of at most `leaf` points: the
// larger half has ceil(m / 2) points.
std::size_t median_depth(std::size_t m, std::size_t leaf) {
    // Follows the larger half down: 1500 points with leaves of 70 go 750, 375, 188, 94, 47, so the
    // depth is 5. The leaf size must be at least 1, because m stays at 1 once it gets there and a
    // leaf size of 0 would loop forever.
    std::size_t depth = 0;
    while (m > leaf) {
        m = (m + 1) / 2;
        ++depth;
    }
    return depth;
}

// Running totals that verify adds to as it recurses, so a fresh one is needed for each tree.
struct LeafStats {
    std::size_t leaves = 0, max_depth = 0;
};

// Verifies one subtree against the points below it and the policy; returns the points
// of the subtree. `depth` is the node's depth below the root.
template <class Tree>
std::vector<std::uint64_t> verify(const Tree& tree, const typename Tree::node_type* node, std::size_t depth,
                                  std::size_t max_leaf_size, LeafStats& shape, std::vector<int>& seen) {
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    // An empty tree has no point to ask for its dimension, and 0 then skips the box check below.
    const std::size_t dimension = tree.points.empty() ? 0 : traits<P>::dimension(tree.points[0]);
    std::vector<std::uint64_t> below;
    // A null first_child alone marks a leaf. For any other node both children are followed.
    if (!node->first_child) {
        ++shape.leaves;
        shape.max_depth = std::max(shape.max_depth, depth);
        // Points without coordinates all share one leaf.
        if (dimension > 0) {
            EXPECT_LE(node->indices.size(), max_leaf_size) << "leaf at depth " << depth;
        }
        for (std::uint64_t i : node->indices) {
            // EXPECT_LT records a failure but does not return, so the test on the next line is
            // what keeps a bad index from writing outside seen.
            EXPECT_LT(i, tree.points.size());
            if (i < seen.size()) ++seen[i];
        }
        // A leaf lists its points in ascending index order.
        EXPECT_EQ(std::adjacent_find(node->indices.begin(), node->indices.end(), std::greater_equal<>()),
                  node->indices.end())
            << "leaf at depth " << depth;
        below = node->indices;
    } else {
        EXPECT_LT(node->split_dimension, dimension);
        // Both calls share shape and seen, so the totals cover the whole tree, while the returned
        // indices let this node check its split and box against the points themselves rather than
        // against what its children store.
        const auto first = verify(tree, node->first_child, depth + 1, max_leaf_size, shape, seen);
        const auto second = verify(tree, node->second_child, depth + 1, max_leaf_size, shape, seen);
        const std::size_t k = node->split_dimension;
        // First child at or below the split value, second at or above.
        for (std::uint64_t i : first) EXPECT_LE(coordinate_of(tree.points[i], k), node->split_value);
        // Equality is allowed on both sides because a split by count can cut through a run of
        // equal coordinates. In a cloud of identical points both halves lie exactly on the split
        // value.
        for (std::uint64_t i : second) EXPECT_GE(coordinate_of(tree.points[i], k), node->split_value);
        const std::size_t m = first.size() + second.size();
        // Up to sample_median_min_range points, the approximate policy is held to the exact middle
        // like the others. Above it, each side must get at least a quarter, rounded down.
        if (std::is_same<Policy, Quorix::ApproximateBalancedSplitPolicy>::value &&
            m > Quorix::detail::sample_median_min_range) {
            // The median of a sample: near the middle, never empty.
            EXPECT_GE(first.size(), m / 4) << "m " << m;
            EXPECT_GE(second.size(), m / 4) << "m " << m;
        } else {
            // For an odd count the extra point goes to the second child: 7 points split into 3 and
            // 4. That is the larger half which median_depth follows.
            EXPECT_EQ(first.size(), m / 2) << "median split of " << m;
        }
        below = first;
        below.insert(below.end(), second.begin(), second.end());

        // The split dimension follows the policy (ties may go either way).
        std::vector<double> measure(dimension);
        // Recomputes in double what the policy should have maximised at this node: the variance of
        // the points below it for the highest-variance policy, the box's extent for the other two.
        for (std::size_t d = 0; d < dimension; ++d) {
            if (std::is_same<Policy, Quorix::BalancedHighestVarianceSplitPolicy>::value) {
                // Two passes, mean first and then squared deviations, keep the sum accurate when
                // the coordinates are large and their spread is small.
                double mean = 0.0, var = 0.0;
                for (std::uint64_t i : below) mean += coordinate_of(tree.points[i], d);
                mean /= static_cast<double>(m);
                for (std::uint64_t i : below) {
                    const double x = coordinate_of(tree.points[i], d) - mean;
                    var += x * x;
                }
                measure[d] = var / static_cast<double>(m);
            } else {
                measure[d] = static_cast<double>(node->box.upper[d]) - static_cast<double>(node->box.lower[d]);
            }
        }
        const double best = *std::max_element(measure.begin(), measure.end());
        // The chosen dimension is compared by its measure, not by its number, so any of several
        // tied dimensions passes. The relative slack of 1e-9 absorbs rounding, and when all
        // measures are 0 the check is 0 >= 0.
        EXPECT_GE(measure[k], best * (1 - 1e-9)) << "split dimension " << k << " at depth " << depth;
    }
    // The box is tight around the subtree's points.
    for (std::size_t d = 0; d < dimension && !below.empty(); ++d) {
        // The limits start inside out, at +infinity and -infinity, so the first point replaces
        // both.
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (std::uint64_t i : below) {
            lo = std::min(lo, coordinate_of(tree.points[i], d));
            hi = std::max(hi, coordinate_of(tree.points[i], d));
        }
        EXPECT_EQ(bits(node->box.lower[d]), bits(lo)) << "dimension " << d << " at depth " << depth;
        EXPECT_EQ(bits(node->box.upper[d]), bits(hi)) << "dimension " << d << " at depth " << depth;
    }
    // The parent needs these indices for its own split and box checks.
    return below;
}

TYPED_TEST(BuildTree, MeetsEveryRequirementAndFollowsItsPolicy) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    const bool nd = !traits<P>::fixed_dimension;
    // The list of dimensions matters for points sized at run time. Fixed-size points take one
    // pass, and the 0 is just a placeholder for them.
    const std::vector<std::size_t> dimensions =
        nd ? std::vector<std::size_t>{0, 1, 3, 17} : std::vector<std::size_t>{0};
    for (Shape shape : {Shape::uniform, Shape::clustered, Shape::grid, Shape::duplicates}) {
        for (std::size_t dimension : dimensions) {
            // Leaves of up to 70 points: small leaves and large ones are put in order
            // by different means.
            for (std::size_t leaf : {1u, 5u, 70u}) {
                // The sizes leaf and leaf + 1 sit on either side of the first split: with leaf 5,
                // 5 points stay in one leaf while 6 become two leaves of 3.
                for (std::size_t size : {std::size_t{0}, std::size_t{1}, leaf, leaf + 1, std::size_t{1500}}) {
                    // Derived from the case alone, so a failure can be repeated: 1500 points,
                    // dimension 3 and leaf size 5 give 46500 + 21 + 5 = 46526.
                    const std::uint32_t seed = static_cast<std::uint32_t>(size * 31 + dimension * 7 + leaf);
                    SCOPED_TRACE(::testing::Message() << shape_name(shape) << ", " << size << " points, dimension "
                                                      << dimension << ", leaf size " << leaf << ", seed " << seed);
                    const std::vector<P> cloud = make_cloud<P>(shape, size, seed, dimension);
                    const auto tree = Quorix::build_tree<Policy>(cloud, leaf);
                    // Comes before verify, which follows child pointers without checking them. The
                    // ASSERT ends the test if the structure is refused.
                    ASSERT_NO_THROW(Quorix::check_tree(tree));

                    // The points stay in the caller's order, padding and all.
                    ASSERT_EQ(tree.points.size(), cloud.size());
                    for (std::size_t i = 0; i < cloud.size(); ++i)
                        ASSERT_TRUE(same_bits(tree.points[i], cloud[i])) << i;

                    ASSERT_NE(tree.header, nullptr);
                    // An empty cloud still yields a root: the header itself, as a leaf without
                    // indices. There are no points to verify, so the loop moves on.
                    if (size == 0) {
                        EXPECT_EQ(tree.header->first_child, nullptr);
                        EXPECT_TRUE(tree.header->indices.empty());
                        EXPECT_EQ(tree.root().position, tree.header);
                        continue;
                    }
                    LeafStats s;
                    std::vector<int> seen(size, 0);
                    verify(tree, tree.root().position, 0, leaf, s, seen);
                    // A count of 0 means the point was lost, and 2 or more that it was listed
                    // twice.
                    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(seen[i], 1) << "point " << i << " in leaves";

                    const std::size_t d = natural_dimension<P>(dimension);
                    // Without coordinates there is nothing to split on, so all the points share
                    // one leaf even when they outnumber the leaf size, and the depth formula does
                    // not apply.
                    if (d == 0) {
                        EXPECT_EQ(s.leaves, 1u) << "points without coordinates cannot be split";
                    } else if (std::is_same<Policy, Quorix::ApproximateBalancedSplitPolicy>::value) {
                        // A sampled median can leave one side larger than half, so a branch may
                        // run deeper than the exact median's. 1500 points with leaves of 5 have
                        // median depth 9, and up to 11 is accepted.
                        EXPECT_LE(s.max_depth, median_depth(size, leaf) + 2);
                    } else {
                        EXPECT_EQ(s.max_depth, median_depth(size, leaf));
                    }
                }
            }
        }
    }
}

TYPED_TEST(BuildTree, LargeCloudsKeepTheSamePromises) {
    // Large enough for the sampled selections of every policy.
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    for (Shape shape : {Shape::uniform, Shape::grid, Shape::duplicates}) {
        const std::size_t size = 20000, leaf = 8;
        const std::uint32_t seed = 4242;
        SCOPED_TRACE(::testing::Message() << shape_name(shape) << ", " << size << " points, seed " << seed);
        // The cloud is a temporary, so the checks below read the points from tree.points. With
        // 20000 points and leaves of 8 the median depth is 12, and the approximate policy may
        // reach 14.
        const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, 4), leaf);
        ASSERT_NO_THROW(Quorix::check_tree(tree));
        LeafStats s;
        std::vector<int> seen(size, 0);
        verify(tree, tree.root().position, 0, leaf, s, seen);
        // Since seen has one entry per point, size entries equal to 1 mean that no point is
        // missing or repeated.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(size));
        if (std::is_same<Policy, Quorix::ApproximateBalancedSplitPolicy>::value)
            EXPECT_LE(s.max_depth, median_depth(size, leaf) + 2);
        else
            EXPECT_EQ(s.max_depth, median_depth(size, leaf));
    }
}

TYPED_TEST(BuildTree, AllEqualPointsTerminateAtMedianDepth) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    std::vector<P> cloud = make_cloud<P>(Shape::uniform, 1, 1, 4);
    // Copies of one point cannot be told apart by value, so the split has to go by count or it
    // would never shrink the range. The median depth here is 11, and the check below allows 13 for
    // all policies.
    cloud.resize(5000, cloud[0]);
    const auto tree = Quorix::build_tree<Policy>(cloud, 3);
    Quorix::check_tree(tree);
    LeafStats s;
    std::vector<int> seen(cloud.size(), 0);
    verify(tree, tree.root().position, 0, 3, s, seen);
    EXPECT_LE(s.max_depth, median_depth(cloud.size(), 3) + 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(cloud.size()));
}

TYPED_TEST(BuildTree, RefusesBadInputNamingTheFirstOffendingPoint) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    const float nan_value = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::size_t point;  // where the fault goes
        std::size_t coordinate;
        float value;
    };
    const Case cases[] = {
        {"NaN in the first point", 0, 0, nan_value},
        {"+inf in the middle", 17, 1, inf},
        {"-inf in the last point", 39, 1, -inf},
        {"NaN in the last coordinate", 5, 2, nan_value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<P> cloud = make_cloud<P>(Shape::uniform, 40, 3, 3);
        // Keeps the index inside points with fewer than three coordinates: index 2 becomes 1 when
        // the point has two.
        const std::size_t k = std::min(c.coordinate, natural_dimension<P>(3) - 1);
        traits<P>::coordinates(cloud[c.point])[k] = c.value;
        // The second fault goes into the next point, so naming 18 instead of 17 would fail. The
        // last point has no successor and takes both faults itself, which still leaves 39 as the
        // first offender.
        traits<P>::coordinates(cloud[c.point + (c.point < 39 ? 1 : 0)])[0] = nan_value;  // a later fault is not named
        try {
            Quorix::build_tree<Policy>(cloud, 4);
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler and fails the test as well.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            // The space after the number stops "point 1" from matching inside "point 17".
            EXPECT_NE(message.find("point " + std::to_string(c.point) + " "), std::string::npos) << message;
        }
    }
    try {
        Quorix::build_tree<Policy>(make_cloud<P>(Shape::uniform, 10, 3, 3), 0);
        ADD_FAILURE() << "max_leaf_size 0 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("max_leaf_size"), std::string::npos) << e.what();
    }
    // The leaf size is checked even when there are no points to put into leaves.
    EXPECT_THROW(Quorix::build_tree<Policy>(std::vector<P>(), 0), std::invalid_argument);
}

TEST(BuildTreeNd, RefusesPointsOfDifferentDimensionCounts) {
    struct Case {
        const char* what;
        std::vector<std::size_t> dimensions;
        std::size_t named;
    };
    // The first point sets the expected dimension count, so with {2, 3, 3, 3} the point named is
    // 1, although point 0 is the odd one out.
    const Case cases[] = {
        {"one point shorter", {3, 3, 3, 2, 3}, 3},
        {"one point longer", {3, 3, 4}, 2},
        {"the first point differs from the rest", {2, 3, 3, 3}, 1},
        {"a point without coordinates among others", {3, 0, 3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<vectorNf> cloud;
        // The coordinates are finite, so the dimension counts are the sole reason to refuse the
        // cloud.
        for (std::size_t d : c.dimensions) cloud.emplace_back(d, 1.0f);
        try {
            Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 2);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("point " + std::to_string(c.named) + " "), std::string::npos) << message;
        }
    }
}

TEST(BuildTreeNd, PointsWithoutCoordinatesFormOneLeaf) {
    // 25 points against a leaf size of 4 would need several leaves if they had coordinates to
    // split on.
    const std::vector<vectorNf> cloud(25, vectorNf(0));
    const auto tree = Quorix::build_tree<Quorix::BalancedHighestVarianceSplitPolicy>(cloud, 4);
    Quorix::check_tree(tree);
    const auto* root = tree.root().position;
    EXPECT_EQ(root->first_child, nullptr);
    EXPECT_EQ(root->indices.size(), 25u);
    EXPECT_EQ(root->box.lower.size(), 0u);
}

TEST(BuildTreePolicies, HighestVarianceHoldsFarFromTheOrigin) {
    // x alternates between 2^24 and 2^24 + 2 (variance 1), y spreads over [0, 1.6)
    // (variance about 0.21): x must be split first even though its values are large.
    std::vector<vector2f> cloud;
    // From 2^24 upwards neighbouring floats are 2 apart, so both x values are exact. Their squares
    // are near 2^48, where floats are 2^25 apart, so a variance taken from float squares would
    // lose the 1 entirely.
    for (int i = 0; i < 2000; ++i)
        cloud.emplace_back(16777216.0f + static_cast<float>(2 * (i % 2)), static_cast<float>(i % 16) * 0.1f);
    const auto tree = Quorix::build_tree<Quorix::BalancedHighestVarianceSplitPolicy>(cloud, 8);
    EXPECT_EQ(tree.root()->split_dimension, 0u);
    LeafStats s;
    std::vector<int> seen(cloud.size(), 0);
    verify(tree, tree.root().position, 0, 8, s, seen);
}

TEST(BuildTreePolicies, PoliciesPickDifferentDimensions) {
    // Widest is x (one outlier), highest variance is y.
    std::vector<vector2f> cloud;
    // The x values span 100 against 60 for y, but their variance is 100 - 1 = 99, since 99 of the
    // 100 points sit at 0. The y values are half 0 and half 60, which gives a variance of 900.
    for (int i = 0; i < 100; ++i) cloud.emplace_back(i == 0 ? 100.0f : 0.0f, static_cast<float>(i % 2) * 60.0f);
    EXPECT_EQ(Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 4).root()->split_dimension, 0u);
    EXPECT_EQ(Quorix::build_tree<Quorix::ApproximateBalancedSplitPolicy>(cloud, 4).root()->split_dimension, 0u);
    EXPECT_EQ(Quorix::build_tree<Quorix::BalancedHighestVarianceSplitPolicy>(cloud, 4).root()->split_dimension, 1u);
}

}  // namespace
