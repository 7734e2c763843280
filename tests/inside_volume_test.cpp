// The volume query handle: sharing its workspace, allocations, and what is left after
// an allocation fails while a handle is made or while it searches.
#include "support/failing_allocation.hpp"  // first: it compiles the aligned layer with its hooks

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <boost/weak_ptr.hpp>

#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/sphere_oracle.hpp"

namespace {

using namespace quorix_test;
using Quorix::Queries::inside_volume;
using Quorix::Queries::neighborhood;

// Counts the allocations and releases between its construction and disarm() (or its
// end), and fails the k-th allocation. Nothing allocated before may be freed inside,
// or the balance would be off.
using Counting = failing_allocation::Scope;

using P = Quorix::vector3f;
using Tree = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
using Handle = inside_volume<Tree>;

Tree make_tree(std::size_t count, std::uint32_t seed) {
    // Leaves of one point make a deep tree, so that a search needs more stack entries
    // than the initial storage holds.
    return Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(Shape::uniform, count, seed), 1);
}

Tessary::Solids::Sphere<P> sphere_around(const Tree& tree, std::size_t i, float squared_radius) {
    return sphere_with_squared_radius(tree.points[i], squared_radius);
}

TEST(InsideVolumeHandle, MakingOneTakesThreeAllocationsAndLeaksNothingWhenOneFails) {
    const Tree tree = make_tree(100, 11);
    {
        Counting scope;
        { Handle handle(tree); }
        scope.disarm();
        // The workspace, the stack's initial storage, the shared pointer's count block.
        EXPECT_EQ(3, scope.attempted());
        EXPECT_EQ(3, scope.released());
    }
    for (long k = 1; k <= 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k << " fails");
        Counting scope(k);
        bool thrown = false;
        try {
            Handle handle(tree);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        scope.disarm();
        EXPECT_TRUE(thrown);
        EXPECT_EQ(k, scope.attempted());
        EXPECT_EQ(k - 1, scope.released());  // every allocation that succeeded was returned
    }
}

TEST(InsideVolumeHandle, CopiesShareOneWorkspaceAndOutliveTheOriginal) {
    const Tree tree = make_tree(500, 12);
    const auto sphere = sphere_around(tree, 3, 900.0f);
    const auto expected = sphere_walk_oracle(tree, sphere);
    ASSERT_FALSE(expected.empty());

    Handle* original = new Handle(tree);
    Counting scope;
    Handle copy(*original);
    Handle assigned(copy);
    assigned = *original;  // already sharing: changes nothing
    const Handle& same = assigned;
    assigned = same;  // self-assignment: changes nothing
    scope.disarm();
    EXPECT_EQ(0, scope.attempted());
    EXPECT_EQ(3, copy.ws.use_count());
    EXPECT_EQ(original->ws, copy.ws);
    EXPECT_EQ(original->ws, assigned.ws);

    delete original;
    EXPECT_EQ(2, copy.ws.use_count());
    neighborhood<P> found;
    copy.search(sphere, found);
    EXPECT_TRUE(same_records(expected, found));
    found.clear();
    assigned.search(sphere, found);
    EXPECT_TRUE(same_records(expected, found));
}

TEST(InsideVolumeHandle, AssigningPointsTheTargetAtTheOtherTreeAndFreesItsOldWorkspace) {
    const Tree a = make_tree(300, 21);
    const Tree b = make_tree(300, 22);
    Handle on_a(a);
    const Handle on_b(b);
    boost::weak_ptr<Handle::workspace> old = on_a.ws;

    Counting scope;
    on_a = on_b;
    scope.disarm();
    EXPECT_EQ(0, scope.attempted());
    EXPECT_EQ(2, scope.released());  // a's workspace and its stack storage; `old` keeps the count block
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(2, on_b.ws.use_count());
    EXPECT_EQ(&b, on_a.ws->tree);
    EXPECT_EQ(b.points.data(), on_a.ws->points);
    EXPECT_EQ(b.root(), on_a.ws->root);

    const auto sphere = sphere_around(b, 5, 2500.0f);
    neighborhood<P> found;
    on_a.search(sphere, found);
    EXPECT_TRUE(same_records(sphere_walk_oracle(b, sphere), found));
}

TEST(InsideVolumeHandle, SearchesInARowAppendAndAllocateNoStackStorageOnceGrown) {
    const Tree tree = make_tree(2000, 31);
    Handle handle(tree);
    const Handle copy(handle);
    const auto whole = sphere_around(tree, 0, 1e30f);  // every point, down every path
    const auto part = sphere_around(tree, 7, 400.0f);
    neighborhood<P> expected = sphere_walk_oracle(tree, whole);
    const auto second = sphere_walk_oracle(tree, part);
    expected.insert(expected.end(), second.begin(), second.end());

    neighborhood<P> found;
    found.reserve(2 * expected.size());
    Counting first_scope;
    handle.search(whole, found);
    first_scope.disarm();
    EXPECT_GT(first_scope.attempted(), 0) << "the tree is too shallow to make the stack grow";

    Counting second_scope;
    Handle(copy).search(part, found);  // through another share of the workspace
    handle.search(whole, found);
    second_scope.disarm();
    EXPECT_EQ(0, second_scope.attempted());  // stack grown, result reserved, copies free

    found.resize(expected.size());  // the third search repeats the first; checked below
    EXPECT_TRUE(same_records(expected, found));
    EXPECT_TRUE(handle.ws->stack.empty());
}

// Fails each allocation of a search in turn, the result's growth and the stack's
// alike. The records appended before the failure stay, in order; the stack is left
// empty; and the next search through the same handle, or a copy, is right.
TEST(InsideVolumeHandle, FailedSearchKeepsItsRecordsAndLeavesTheHandleUsable) {
    const Tree tree = make_tree(2000, 41);
    const auto spheres = {sphere_around(tree, 0, 1e30f), sphere_around(tree, 9, 3000.0f)};
    const std::size_t stack_block = 16 * sizeof(Quorix::TraversalEntry<P>);
    bool stack_growth_failed = false;
    for (const auto& sphere : spheres) {
        const auto expected = sphere_walk_oracle(tree, sphere);
        for (long k = 1;; ++k) {
            SCOPED_TRACE(::testing::Message()
                         << "allocation " << k << " fails, squared radius " << sphere.squared_radius);
            Handle handle(tree);
            neighborhood<P> found;
            bool thrown = false;
            std::size_t failed_bytes = 0;
            {
                Counting scope(k);
                try {
                    handle.search(sphere, found);
                } catch (const std::bad_alloc&) {
                    thrown = true;
                }
                failed_bytes = scope.refused_bytes();
            }
            if (!thrown) {
                EXPECT_TRUE(same_records(expected, found));
                break;
            }
            if (failed_bytes == stack_block) stack_growth_failed = true;
            EXPECT_TRUE(handle.ws->stack.empty());
            ASSERT_LE(found.size(), expected.size());
            EXPECT_TRUE(same_records(neighborhood<P>(expected.begin(), expected.begin() + found.size()), found));

            const Handle copy(handle);
            neighborhood<P> again;
            handle.search(sphere, again);
            EXPECT_TRUE(same_records(expected, again));
            again.clear();
            Handle(copy).search(sphere, again);
            EXPECT_TRUE(same_records(expected, again));
        }
    }
    EXPECT_TRUE(stack_growth_failed) << "no failure hit the stack's growth";
}

}  // namespace
