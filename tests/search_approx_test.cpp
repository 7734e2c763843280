// search_approx against properties that hold whatever its pruning: with epsilon 0
// and no leaf budget the squared distances of a brute-force scan; with epsilon > 0 an
// n-th squared distance within (1 + epsilon) of the true one; a larger leaf budget
// never finds farther neighbours; every answer is made of real points at their true
// squared distances, sorted, and a short answer is complete. Then the descent, the
// budget, ties and errors on small hand-built trees.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/hand_tree.hpp"
#include "support/oracle.hpp"
#include "support/points.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::ChildOrder;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

const Shape all_shapes[] = {Shape::uniform, Shape::clustered, Shape::grid, Shape::duplicates};
// The approximate search descends into the first child when the query lies above the
// split value: upper-first trees send it to the query's side, lower-first ones away.
const ChildOrder both_orders[] = {ChildOrder::lower_first, ChildOrder::upper_first};

const char* order_name(ChildOrder order) { return order == ChildOrder::lower_first ? "lower first" : "upper first"; }

template <class P>
std::vector<std::size_t> dimensions_for() {
    if (Quorix::detail::point_traits<P>::fixed_dimension) return {3};
    return {1, 2, 3, 5, 8, 17};
}

// What every answer must be, whatever the epsilon and budget: at most n records, each
// a real point (named once) at its true squared distance, strictly within
// max_distance, nearest first. An answer of fewer than n records is complete: it
// holds every point within max_distance (`truth`, when given, is the brute-force
// answer for these options).
template <class Tree>
::testing::AssertionResult valid_answer(const Tree& tree, const typename Tree::point_type& query,
                                        const nclosest::options& options,
                                        const neighborhood<typename Tree::point_type>& found,
                                        const neighborhood<typename Tree::point_type>* truth = nullptr) {
    const float r2 = options.max_distance * options.max_distance;
    if (found.size() > options.n)
        return ::testing::AssertionFailure() << found.size() << " records for n " << options.n;
    std::set<std::uint64_t> seen;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const auto& r = found[k];
        if (r.index >= tree.points.size() || r.point != &tree.points[r.index])
            return ::testing::AssertionFailure() << "record " << k << " names no point of the tree";
        if (bits(r.squared_distance) != bits(Quorix::distance_squared(query, tree.points[r.index])))
            return ::testing::AssertionFailure() << "record " << k << " has a wrong squared distance";
        if (!(r.squared_distance < r2)) return ::testing::AssertionFailure() << "record " << k << " beyond the radius";
        if (!seen.insert(r.index).second) return ::testing::AssertionFailure() << "point " << r.index << " twice";
        if (k > 0 && found[k - 1].squared_distance > r.squared_distance)
            return ::testing::AssertionFailure() << "records " << k - 1 << " and " << k << " out of order";
    }
    if (found.size() < options.n) {
        const std::size_t within = truth ? truth->size() : brute_force_exact(tree, query, options).size();
        if (within != found.size())
            return ::testing::AssertionFailure() << "a short answer of " << found.size() << " records, but " << within
                                                 << " points lie within the radius";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- random clouds

template <class Tree>
class SearchApproxRandom : public ::testing::Test {};
TYPED_TEST_SUITE(SearchApproxRandom, AllTrees, );  // empty name generator: clang -Wpedantic wants the argument

// Without a budget and with epsilon 0 (or below: it only prunes less) the squared
// distances are a brute-force scan's, bit for bit; among ties at the n-th place the
// indices may differ, so each record is checked against its own point instead.
TYPED_TEST(SearchApproxRandom, ExactSquaredDistancesWithoutEpsilonOrBudget) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    for (Shape shape : all_shapes)
        for (std::size_t dimension : dimensions_for<P>())
            for (std::size_t size : {0u, 1u, 9u, 400u, 2500u})
                for (ChildOrder order : both_orders) {
                    const std::uint32_t seed =
                        static_cast<std::uint32_t>(size * 131 + dimension * 7 + static_cast<int>(shape));
                    SCOPED_TRACE(::testing::Message()
                                 << shape_name(shape) << " cloud, " << size << " points, dimension " << dimension
                                 << ", " << order_name(order) << ", seed " << seed);
                    const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, dimension), 6, order);
                    for (const P& query : make_queries(tree.points, shape, 15, seed, dimension))
                        for (float radius : {2.0f, 40.0f, 0.0f}) {
                            // The answer for a smaller n is a prefix of this one.
                            nclosest::options options(100);
                            if (radius > 0.0f) options.max_distance = radius;
                            const neighborhood<P> nearest = brute_force_exact(tree, query, options);
                            for (std::uint64_t n : {0u, 1u, 8u, 33u, 100u}) {
                                options.n = n;
                                const neighborhood<P> exact(
                                    nearest.begin(),
                                    nearest.begin() +
                                        std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(n),
                                                                 static_cast<std::ptrdiff_t>(nearest.size())));
                                for (float epsilon : {0.0f, -0.5f}) {
                                    options.epsilon = epsilon;
                                    // Records already there stay in front, untouched.
                                    neighborhood<P> found{{7, -1.0f, nullptr}};
                                    nclosest::search_approx(tree, query, options, found);
                                    ASSERT_EQ(found.size(), exact.size() + 1)
                                        << "n " << n << ", radius " << radius << ", epsilon " << epsilon;
                                    EXPECT_EQ(found[0].index, 7u);
                                    EXPECT_EQ(found[0].point, nullptr);
                                    found.erase(found.begin());
                                    ASSERT_TRUE(valid_answer(tree, query, options, found, &exact));
                                    for (std::size_t k = 0; k < exact.size(); ++k)
                                        ASSERT_EQ(bits(exact[k].squared_distance), bits(found[k].squared_distance))
                                            << "record " << k << ", n " << n << ", radius " << radius << ", epsilon "
                                            << epsilon;
                                }
                            }
                        }
                }
}

// Without a budget the n-th squared distance is within (1 + epsilon) of the true one.
// The bound is exact in single precision: a missed point's box distance is not above
// the point's own squared distance, and rounding keeps order, so the radius that left
// the box out is at most fl(true n-th * fl(1 + epsilon)). No rank can beat the truth.
TYPED_TEST(SearchApproxRandom, EpsilonBoundsTheNthDistance) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    for (Shape shape : {Shape::uniform, Shape::clustered})
        for (std::size_t dimension : dimensions_for<P>())
            for (ChildOrder order : both_orders) {
                const std::uint32_t seed = static_cast<std::uint32_t>(dimension * 31 + static_cast<int>(shape));
                SCOPED_TRACE(::testing::Message() << shape_name(shape) << " cloud, dimension " << dimension << ", "
                                                  << order_name(order) << ", seed " << seed);
                const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, 3000, seed, dimension), 4, order);
                for (const P& query : make_queries(tree.points, shape, 25, seed, dimension)) {
                    // The answer for a smaller n is a prefix of this one.
                    const neighborhood<P> nearest = brute_force_exact(tree, query, nclosest::options(30));
                    for (std::uint64_t n : {1u, 8u, 30u})
                        for (float epsilon : {0.1f, 0.5f, 1.0f, 3.0f}) {
                            nclosest::options options(n);
                            options.epsilon = epsilon;
                            const neighborhood<P> exact(nearest.begin(),
                                                        nearest.begin() + static_cast<std::ptrdiff_t>(n));
                            neighborhood<P> found;
                            nclosest::search_approx(tree, query, options, found);
                            ASSERT_EQ(found.size(), n);
                            ASSERT_TRUE(valid_answer(tree, query, options, found, &exact));
                            const float bound = exact.back().squared_distance * (epsilon + 1.0f);
                            EXPECT_LE(found.back().squared_distance, bound) << "n " << n << ", epsilon " << epsilon;
                            for (std::size_t k = 0; k < n; ++k)
                                EXPECT_GE(found[k].squared_distance, exact[k].squared_distance) << "rank " << k;
                        }
                }
            }
}

// For a fixed epsilon and n, every further leaf can only improve the answer: with a
// larger budget no rank's squared distance grows and the answer does not shrink.
// Every answer on the way is valid, and the largest budget is the default.
TYPED_TEST(SearchApproxRandom, LargerBudgetNeverFindsFartherNeighbours) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    const std::uint64_t budgets[] = {0, 1, 2, 3, 5, 12, 40, std::numeric_limits<std::uint64_t>::max()};
    for (Shape shape : all_shapes)
        for (std::size_t dimension : dimensions_for<P>())
            for (std::size_t size : {1u, 2u, 30u, 700u})
                for (ChildOrder order : both_orders) {
                    const std::uint32_t seed =
                        static_cast<std::uint32_t>(size * 977 + dimension * 13 + static_cast<int>(shape));
                    std::mt19937 rng(seed);
                    const std::size_t leaf_size = 1 + rng() % 8;
                    SCOPED_TRACE(::testing::Message()
                                 << shape_name(shape) << " cloud, " << size << " points, dimension " << dimension
                                 << ", leaf size " << leaf_size << ", " << order_name(order) << ", seed " << seed);
                    const auto tree =
                        Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, dimension), leaf_size, order);
                    for (const P& query : make_queries(tree.points, shape, 8, seed, dimension))
                        for (std::uint64_t n : {0u, 1u, 5u, 40u})
                            for (float epsilon : {0.0f, 0.5f, 3.0f, -0.5f}) {
                                nclosest::options options(n);
                                options.epsilon = epsilon;
                                if (rng() % 3 == 0) options.max_distance = static_cast<float>(1 + rng() % 30);
                                SCOPED_TRACE(::testing::Message() << "n " << n << ", epsilon " << epsilon
                                                                  << ", max_distance " << options.max_distance);
                                neighborhood<P> previous;
                                for (std::size_t b = 0; b < std::size(budgets); ++b) {
                                    options.max_leaves = budgets[b];
                                    neighborhood<P> found;
                                    nclosest::search_approx(tree, query, options, found);
                                    ASSERT_TRUE(valid_answer(tree, query, options, found)) << "budget " << budgets[b];
                                    if (b > 0) {
                                        ASSERT_GE(found.size(), previous.size()) << "budget " << budgets[b];
                                        for (std::size_t k = 0; k < previous.size(); ++k)
                                            ASSERT_LE(found[k].squared_distance, previous[k].squared_distance)
                                                << "rank " << k << ", budget " << budgets[b];
                                    }
                                    previous = std::move(found);
                                }
                                options.max_leaves = nclosest::options(n).max_leaves;
                                neighborhood<P> unbudgeted;
                                nclosest::search_approx(tree, query, options, unbudgeted);
                                ASSERT_TRUE(same_records(unbudgeted, previous));
                            }
                }
}

// A budget of 0 acts as a budget of 1: the first leaf is scanned regardless.
TYPED_TEST(SearchApproxRandom, BudgetsZeroAndOneAgree) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    for (std::size_t dimension : dimensions_for<P>()) {
        const std::uint32_t seed = static_cast<std::uint32_t>(dimension + 5);
        SCOPED_TRACE(::testing::Message() << "dimension " << dimension << ", seed " << seed);
        const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(Shape::clustered, 1000, seed, dimension), 5);
        for (const P& query : make_queries(tree.points, Shape::clustered, 20, seed, dimension))
            for (std::uint64_t n : {1u, 4u, 20u}) {
                nclosest::options zero(n), one(n);
                zero.max_leaves = 0;
                one.max_leaves = 1;
                neighborhood<P> a, b;
                nclosest::search_approx(tree, query, zero, a);
                nclosest::search_approx(tree, query, one, b);
                ASSERT_TRUE(same_records(a, b)) << "n " << n;
                EXPECT_EQ(a.size(), n);  // the budget ends nothing before the list is full
            }
    }
}

// ---------------------------------------------------------------- hand-built trees

using Point = Quorix::vector3f;
using Tree = Quorix::KdTree<Point, Quorix::BalancedSplitPolicy>;

// A header over one inner node splitting x at 0, with one leaf per child.
Tree two_leaves(std::vector<Point> points, std::vector<std::uint64_t> first, std::vector<std::uint64_t> second) {
    Tree tree = hand_tree<Point>(std::move(points),
                                 {link(1), inner(2, 3, 0, 0.0f), leaf(std::move(first)), leaf(std::move(second))});
    Quorix::check_tree(tree);
    return tree;
}

std::vector<std::uint64_t> indices_of(const neighborhood<Point>& found) {
    std::vector<std::uint64_t> out;
    for (const auto& record : found) out.push_back(record.index);
    return out;
}

std::vector<std::uint64_t> search(const Tree& tree, const Point& query, const nclosest::options& options) {
    neighborhood<Point> found;
    nclosest::search_approx(tree, query, options, found);
    return indices_of(found);
}

// Points at x = -1 in the first child and x = +1 in the second; with n = 1 and a
// budget of one leaf only the entered leaf is scanned, which shows the descent.
TEST(SearchApproxDescent, EntersFirstChildOnlyAboveTheSplitValue) {
    const Tree tree = two_leaves({Point(-1, 0, 0), Point(1, 0, 0)}, {0}, {1});
    nclosest::options options(1);
    options.max_leaves = 1;
    EXPECT_EQ(search(tree, Point(0.0f, 0, 0), options), std::vector<std::uint64_t>{1});  // at the split: second
    EXPECT_EQ(search(tree, Point(-0.5f, 0, 0), options), std::vector<std::uint64_t>{1});
    EXPECT_EQ(search(tree, Point(0.5f, 0, 0), options), std::vector<std::uint64_t>{0});
    // Without a budget the queued child is taken, since its box is nearer than the radius.
    options.max_leaves = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(search(tree, Point(-0.5f, 0, 0), options), std::vector<std::uint64_t>{0});
}

// A spent budget ends nothing while the list is not full.
TEST(SearchApproxDescent, SpentBudgetGoesOnUntilTheListIsFull) {
    const Tree tree = two_leaves({Point(-1, 0, 0), Point(1, 0, 0), Point(2, 0, 0)}, {0}, {1, 2});
    nclosest::options options(3);
    options.max_leaves = 0;
    EXPECT_EQ(search(tree, Point(3, 0, 0), options), (std::vector<std::uint64_t>{2, 1, 0}));
    EXPECT_EQ(search(tree, Point(-3, 0, 0), options), (std::vector<std::uint64_t>{0, 1, 2}));
}

// Equal squared distances keep scan order: A (5), B (3), C (5) with n = 2 give B, A.
TEST(SearchApproxTies, EqualDistancesKeepScanOrder) {
    const std::vector<Point> points{Point(1, 2, 0), Point(1, 1, 1), Point(2, 1, 0)};
    for (const std::vector<std::uint64_t>& order :
         {std::vector<std::uint64_t>{0, 1, 2}, std::vector<std::uint64_t>{2, 1, 0}}) {
        const Tree tree = hand_tree<Point>(points, {leaf(order)});  // no first child: the header is the only leaf
        neighborhood<Point> found;
        nclosest::search_approx(tree, Point(0, 0, 0), nclosest::options(2), found);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].index, 1u);
        EXPECT_EQ(found[1].index, order[0]);
        EXPECT_EQ(found[0].squared_distance, 3.0f);
        EXPECT_EQ(found[1].squared_distance, 5.0f);
        EXPECT_EQ(found[1].point, &tree.points[order[0]]);
    }
}

TEST(SearchApproxEdges, HeaderWithoutChildrenIsTheOnlyLeaf) {
    const std::vector<Point> points{Point(4, 0, 0), Point(1, 0, 0), Point(9, 9, 9)};
    // Point 2 is in no leaf and is never found.
    EXPECT_EQ(search(hand_tree<Point>(points, {leaf({0, 1})}), Point(9, 9, 9), nclosest::options(5)),
              (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(search(hand_tree<Point>(points, {leaf({})}), Point(9, 9, 9), nclosest::options(5)).empty());
}

// n = 0 and max_distance = 0 append nothing, not even a point equal to the query; a
// point at exactly the radius is left out.
TEST(SearchApproxEdges, NothingQualifies) {
    const Tree tree = two_leaves({Point(-1, 0, 0), Point(1, 0, 0), Point(3, 0, 0)}, {0}, {1, 2});
    neighborhood<Point> found{{42, 1.0f, nullptr}};
    nclosest::search_approx(tree, Point(1, 0, 0), nclosest::options(0), found);
    nclosest::options zero_radius(3);
    zero_radius.max_distance = 0.0f;
    nclosest::search_approx(tree, Point(1, 0, 0), zero_radius, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].index, 42u);

    nclosest::options radius_two(3);
    radius_two.max_distance = -2.0f;  // only the square counts
    EXPECT_EQ(search(tree, Point(1, 0, 0), radius_two), std::vector<std::uint64_t>{1});
}

TEST(SearchApproxErrors, HopelessCountThrowsBeforeReadingTheTree) {
    Tree tree;
    tree.header = nullptr;  // reading the tree would crash
    nclosest::options options(std::numeric_limits<std::uint64_t>::max());
    neighborhood<Point> found{{3, 2.0f, nullptr}, {4, 1.0f, nullptr}};
    const auto* storage = found.data();
    try {
        nclosest::search_approx(tree, Point(0, 0, 0), options, found);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "vector<T> too long");
    }
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.data(), storage);
    EXPECT_EQ(found[0].index, 3u);
    EXPECT_EQ(found[1].index, 4u);
}

}  // namespace
