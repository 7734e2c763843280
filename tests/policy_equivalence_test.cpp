// The split policy is a tag that no query consults: one node layout copied into a
// tree of each policy gives the same records through each policy's instantiation of
// search_exact, search_approx and the sphere search, record by record.
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/hand_tree.hpp"
#include "support/oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

// A record as a position in its own tree's point array, so that records of different
// trees over equal points compare.
struct Found {
    std::uint64_t index;
    // The float's bit pattern, so equality is exact: distances one rounding apart differ, and so
    // would 0.0 and -0.0.
    std::uint32_t squared_distance_bits;
    // Place of the record's point in the searched tree's array. Raw pointers would differ between
    // trees even for the same point.
    std::ptrdiff_t offset;
    bool operator==(const Found& o) const {
        return index == o.index && squared_distance_bits == o.squared_distance_bits && offset == o.offset;
    }
};

// `points` must be the array of the tree that was searched: the pointer subtraction is defined
// only within one array.
template <class P>
std::vector<Found> relative(const neighborhood<P>& records, const std::vector<P>& points) {
    std::vector<Found> out;
    for (const auto& r : records) out.push_back({r.index, bits(r.squared_distance), r.point - points.data()});
    return out;
}

::testing::AssertionResult same(const std::vector<Found>& expected, const std::vector<Found>& actual) {
    // Comparing sizes first keeps the loop below from reading past the end of the shorter list.
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << expected.size() << " records against " << actual.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!(expected[i] == actual[i]))
            return ::testing::AssertionFailure()
                   << "record " << i << ": {" << expected[i].index << ", " << expected[i].offset << "} against {"
                   << actual[i].index << ", " << actual[i].offset << "}";
    return ::testing::AssertionSuccess();
}

// The squared radius goes in as given. Taking a root and squaring it again could round it below
// the n-th point's squared distance and drop that point from the sphere.
template <class P>
Tessary::Solids::Sphere<P> sphere_of(const P& centre, float squared_radius) {
    Tessary::Solids::Sphere<P> s;
    s.center = centre;
    s.radius = 0.0f;
    s.squared_radius = squared_radius;
    return s;
}

// The records of all three queries for one query point, through one policy's tree.
struct Answers {
    // `sphere` stays empty for a policy that has no sphere search.
    std::vector<Found> exact, approx, approx_budget, sphere;
};

// Runs each query on one tree and turns its records into offsets at once, before `found` is reused
// for the next query.
template <class Tree>
Answers ask(const Tree& tree, const typename Tree::point_type& query, const nclosest::options& options,
            float squared_radius) {
    using P = typename Tree::point_type;
    Answers a;
    neighborhood<P> found;
    Quorix::TraversalStack<P> stack;
    nclosest::search_exact(tree, query, options, found, stack);
    a.exact = relative(found, tree.points);

    // search_approx appends behind the records already in the list, so without this the exact
    // answer would stay in front of the approximate one.
    found.clear();
    nclosest::search_approx(tree, query, options, found);
    a.approx = relative(found, tree.points);

    nclosest::options budget = options;
    budget.epsilon = 0.5f;
    // A spent budget ends the search only once the list is full. With leaves of at most 5 points,
    // n = 60 still takes at least 12 leaves, while n = 1 can stop after two.
    budget.max_leaves = 2;
    found.clear();
    nclosest::search_approx(tree, query, budget, found);
    a.approx_budget = relative(found, tree.points);

    // The condition depends on the template argument, so for a policy without a sphere search the
    // handle is never instantiated and the code still compiles.
    if constexpr (Quorix::has_sphere_search<P, typename Tree::split_policy>) {
        Quorix::Queries::inside_volume<Tree> handle(tree);
        found.clear();
        handle.search(sphere_of(query, squared_radius), found);
        a.sphere = relative(found, tree.points);
    }
    return a;
}

std::string trace(std::uint32_t seed, Shape shape, std::size_t dimension, std::size_t q, std::uint64_t n) {
    return "seed " + std::to_string(seed) + ", " + shape_name(shape) + ", dimension " + std::to_string(dimension) +
           ", query " + std::to_string(q) + ", n " + std::to_string(n);
}

template <class P>
class PolicyEquivalence : public ::testing::Test {};

// Gives the typed tests readable names in place of type indices; a type that is neither of the two
// tested for is reported as vectorNf.
struct PointName {
    template <class P>
    static std::string GetName(int) {
        if (std::is_same<P, Quorix::vector2f>::value) return "vector2f";
        if (std::is_same<P, Quorix::vector3f>::value) return "vector3f";
        return "vectorNf";
    }
};
TYPED_TEST_SUITE(PolicyEquivalence, PointTypes, PointName);

TYPED_TEST(PolicyEquivalence, SameLayoutSameRecords) {
    using P = TypeParam;
    // Point types of fixed dimension run once. The 3 is the same for all of them, so a vector2f
    // trace would also read "dimension 3".
    const std::vector<std::size_t> dimensions = Quorix::detail::point_traits<P>::fixed_dimension
                                                    ? std::vector<std::size_t>{3}
                                                    : std::vector<std::size_t>{1, 4, 9};
    const Shape shapes[] = {Shape::uniform, Shape::clustered, Shape::grid, Shape::duplicates};
    const std::uint32_t seed = 2024;
    for (std::size_t dimension : dimensions) {
        for (Shape shape : shapes) {
            const std::vector<P> cloud = make_cloud<P>(shape, 700, seed, dimension);
            const auto source = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 5);
            const std::vector<P> queries = make_queries(cloud, shape, 25, seed, dimension);
            // With leaves of at most 5 points, these counts can be met by one leaf, need at least
            // two, and need at least twelve.
            const std::uint64_t counts[] = {1, 9, 60};

            // The answers through the source tree's own instantiations.
            std::vector<Answers> expected;
            // Runs parallel to `expected`, one entry per query and count: query 2 with n = 60 is
            // entry 2 * 3 + 2 = 8.
            std::vector<float> squared_radii;
            for (std::size_t q = 0; q < queries.size(); ++q) {
                for (std::uint64_t n : counts) {
                    SCOPED_TRACE(trace(seed, shape, dimension, q, n));
                    const nclosest::options options(n);
                    // The sphere reaches exactly the n-th nearest point, so its surface
                    // carries points whenever there are ties.
                    neighborhood<P> nearest;
                    Quorix::TraversalStack<P> stack;
                    nclosest::search_exact(source, queries[q], options, nearest, stack);
                    // back() below is undefined on an empty list.
                    ASSERT_FALSE(nearest.empty());
                    squared_radii.push_back(nearest.back().squared_distance);
                    expected.push_back(ask(source, queries[q], options, squared_radii.back()));
                    // The same search run twice on one tree must agree with itself before it can
                    // serve as the reference.
                    ASSERT_TRUE(same(relative(nearest, source.points), expected.back().exact));
                    // For n = 1 no point is nearer than the radius, so this holds only if points
                    // on the surface count as inside. It also keeps the sphere comparison below
                    // from passing on empty lists.
                    ASSERT_FALSE(expected.back().sphere.empty());
                }
            }

            // The same layout under every policy of the table for this point type.
            for_each_type(TreesOver<P>{}, [&](auto tree_tag) {
                using Policy = typename decltype(tree_tag)::type::split_policy;
                // Each tree has its own point array, which is why records are compared by offset.
                const auto tree = same_layout<Policy>(source);
                // Walks `expected` and `squared_radii` in step, so these loops must nest queries
                // and counts in the same order as those that filled them.
                std::size_t i = 0;
                for (std::size_t q = 0; q < queries.size(); ++q) {
                    for (std::uint64_t n : counts) {
                        SCOPED_TRACE(trace(seed, shape, dimension, q, n) + ", policy " + typeid(Policy).name());
                        // The radius comes from the source tree, so each policy is asked about the
                        // identical sphere. It is read before the next line advances `i`.
                        const Answers a = ask(tree, queries[q], nclosest::options(n), squared_radii[i]);
                        const Answers& e = expected[i++];
                        // A failed assertion returns from the lambda only, ending the checks of
                        // this policy and not the test body.
                        ASSERT_TRUE(same(e.exact, a.exact));
                        ASSERT_TRUE(same(e.approx, a.approx));
                        ASSERT_TRUE(same(e.approx_budget, a.approx_budget));
                        // A plain `if` is enough, since both lists exist for every policy; without
                        // the condition, a policy lacking the search would compare its empty list
                        // with a non-empty one.
                        if (Quorix::has_sphere_search<P, Policy>) {
                            ASSERT_TRUE(same(e.sphere, a.sphere));
                        }
                    }
                }
            });
        }
    }
}

}  // namespace
