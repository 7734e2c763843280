// Trees whose first children hold the upper side of each split: valid trees on which
// both searches return the same squared distances as on the usual order, and on which
// a budgeted approximate search starts on the query's own side.
#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/oracle.hpp"

namespace {

using namespace quorix_test;
using Quorix::ChildOrder;
using Quorix::Queries::nclosest;

template <class P>
std::vector<float> distances_of(const Quorix::Queries::neighborhood<P>& found) {
    std::vector<float> d;
    for (const auto& r : found) d.push_back(r.squared_distance);
    return d;
}

template <class P>
void check_orders_agree(std::size_t dimension) {
    for (Shape shape : {Shape::uniform, Shape::grid, Shape::duplicates}) {
        SCOPED_TRACE(shape_name(shape));
        auto cloud = make_cloud<P>(shape, 3000, 17, dimension);
        const auto lower = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 8, ChildOrder::lower_first);
        const auto upper = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 8, ChildOrder::upper_first);
        Quorix::check_tree(upper);

        // Every first child holds the points at or above the split value.
        for (const auto& node : upper.owned_nodes()) {
            if (!node.first_child || &node == upper.header) continue;
            std::vector<const Quorix::KdTreeNode<P>*> pending{node.first_child};
            while (!pending.empty()) {
                const auto* n = pending.back();
                pending.pop_back();
                if (n->first_child) {
                    pending.push_back(n->first_child);
                    pending.push_back(n->second_child);
                }
                for (std::uint64_t i : n->indices)
                    ASSERT_GE(coordinate_of(upper.points[i], node.split_dimension), node.split_value);
            }
        }

        Quorix::TraversalStack<P> stack;
        for (const P& query : make_queries(cloud, shape, 30, 5, dimension)) {
            nclosest::options options(10);
            Quorix::Queries::neighborhood<P> a, b, c;
            nclosest::search_exact(lower, query, options, a, stack);
            nclosest::search_exact(upper, query, options, b, stack);
            nclosest::search_approx(upper, query, options, c);
            ASSERT_TRUE(same_records(brute_force_exact(upper, query, options), b));
            EXPECT_EQ(distances_of(a), distances_of(b));
            EXPECT_EQ(distances_of(a), distances_of(c));
        }
    }
}

TEST(ChildOrder, BothOrdersGiveValidTreesAndTheSameDistances) {
    check_orders_agree<Quorix::vector2f>(2);
    check_orders_agree<Quorix::vector3f>(3);
    check_orders_agree<Quorix::vectorNf>(5);
}

// With a budget of one leaf, the approximate search scans the leaf it descends to
// first: on upper-first trees that is the query's own leaf, on lower-first trees the
// opposite side of every split.
TEST(ChildOrder, UpperFirstLeadsABudgetedApproximateSearchToTheQuerysLeaf) {
    using P = Quorix::vector3f;
    const auto cloud = make_cloud<P>(Shape::uniform, 20000, 23);
    const auto lower = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 16, ChildOrder::lower_first);
    const auto upper = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 16, ChildOrder::upper_first);
    nclosest::options budget(1);
    budget.max_leaves = 1;
    std::size_t hits_upper = 0, hits_lower = 0;
    const auto queries = make_cloud<P>(Shape::uniform, 500, 29);
    for (const P& query : queries) {
        Quorix::Queries::neighborhood<P> exact, a, b;
        Quorix::TraversalStack<P> stack;
        nclosest::search_exact(upper, query, nclosest::options(1), exact, stack);
        nclosest::search_approx(upper, query, budget, a);
        nclosest::search_approx(lower, query, budget, b);
        hits_upper += a.size() == 1 && a[0].squared_distance == exact[0].squared_distance;
        hits_lower += b.size() == 1 && b[0].squared_distance == exact[0].squared_distance;
    }
    EXPECT_GT(hits_upper, queries.size() / 2);
    EXPECT_LT(hits_lower, queries.size() / 10);
}

}  // namespace
