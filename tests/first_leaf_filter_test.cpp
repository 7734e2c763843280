// The first-leaf filter against offering the first leaf's points one by one, in both
// searches that use it: the exact walk and the approximate search (with and without an
// approximation factor and a leaf budget, since the filter must leave the list, its
// bound and whether it is full exactly as the one-by-one scan leaves them). Leaves of
// many sizes (tails of 1 to 3 points beyond the groups of four), short lists on both
// sides of four and eight, tie-heavy clouds, points and queries with infinite or NaN
// coordinates, and a search radius that leaves out part of the leaf.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/build_tree.hpp>
#include <quorix/queries/search_approx.hpp>
#include <quorix/queries/search_exact.hpp>
#include <quorix/tree_types.hpp>
#include "support/clouds.hpp"
#include "support/oracle.hpp"

namespace {

using namespace quorix_test;
using Quorix::vector2f;
using Quorix::vector3f;
using Quorix::Queries::neighbor;
using Quorix::Queries::neighborhood;
namespace detail = Quorix::Queries::detail;

// The same list without the filter: the leaf scan offers it every point one by one.
template <class List>
struct one_by_one : List {
    using List::List;
    static constexpr bool filters_first_leaf = false;
};

template <class P>
void expect_first_leaf_keeps_what_one_by_one_keeps(std::size_t dimension) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (Shape shape : {Shape::grid, Shape::duplicates, Shape::uniform, Shape::clustered}) {
        for (std::size_t leaf : {9u, 16u, 31u, 37u, 64u, 70u}) {
            auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(shape, 600, 41, dimension), leaf);
            std::vector<P> queries = make_queries(tree.points, shape, 40, 43, dimension);
            // Odd values after the build (which refuses them): the boxes no longer hold
            // these points, but both lists see the same bound at every moment.
            if (shape == Shape::clustered) {
                for (std::size_t i = 0; i < tree.points.size(); i += 29)
                    Quorix::detail::point_traits<P>::coordinates(tree.points[i])[i % dimension] =
                        i % 3 == 0 ? nan : (i % 2 ? inf : -inf);
                for (float odd : {inf, nan}) {
                    P q = queries[0];
                    Quorix::detail::point_traits<P>::coordinates(q)[0] = odd;
                    queries.push_back(q);
                }
            }
            for (std::size_t q = 0; q < queries.size(); ++q) {
                for (std::uint64_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u}) {
                    for (float radius : {0.05f, 1e30f}) {
                        SCOPED_TRACE(::testing::Message() << shape_name(shape) << " cloud, leaf " << leaf << ", query "
                                                          << q << ", n " << n << ", radius " << radius);
                        const auto exact = [&](auto list_type) {
                            using List = typename decltype(list_type)::type;
                            neighborhood<P> found{{1, 0.5f, nullptr}};
                            Quorix::TraversalStack<P> stack;
                            List records(detail::neighborhood_storage<P>(found), n, radius * radius);
                            detail::exact_walk(tree, queries[q], records, stack);
                            EXPECT_TRUE(stack.empty());
                            return found;
                        };
                        ASSERT_TRUE(same_records(exact(Quorix::type_tag<one_by_one<detail::exact_list<P>>>()),
                                                 exact(Quorix::type_tag<detail::exact_list<P>>())));

                        for (const auto& [epsilon, leaves] :
                             {std::pair<float, std::uint64_t>{0.0f, UINT64_MAX}, {0.5f, UINT64_MAX}, {0.0f, 2}}) {
                            Quorix::Queries::nclosest::options settings(n);
                            settings.max_distance = radius;
                            settings.epsilon = epsilon;
                            settings.max_leaves = leaves;
                            const auto approximate = [&](auto list_type) {
                                using List = typename decltype(list_type)::type;
                                std::vector<neighbor<P>> records(n);
                                neighborhood<P> found;
                                detail::approx_search_into<List>(tree, queries[q], settings, records.data(), found);
                                return found;
                            };
                            ASSERT_TRUE(
                                same_records(approximate(Quorix::type_tag<one_by_one<detail::approx_list<P>>>()),
                                             approximate(Quorix::type_tag<detail::approx_list<P>>())))
                                << "epsilon " << epsilon << ", leaf budget " << leaves;
                        }
                    }
                }
            }
        }
    }
}

TEST(FirstLeafFilter, KeepsWhatOneByOneKeeps) {
    expect_first_leaf_keeps_what_one_by_one_keeps<vector2f>(2);
    expect_first_leaf_keeps_what_one_by_one_keeps<vector3f>(3);
}

}  // namespace
