// Out of memory at every allocation of every query, for every point type: the k-th
// allocation of a call fails, for k = 1, 2, ... until a call gets through. Each time
// std::bad_alloc must come out, no block may stay behind, and what the caller holds
// afterwards must be what the query promises.
#include "support/failing_allocation.hpp"  // first: it compiles the aligned layer with its hooks

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/sphere_oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using failing_allocation::blocks_alive;
using failing_allocation::Scope;
using Quorix::TraversalStack;
using Quorix::Queries::inside_volume;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

// Enough for every loop below: a call that allocates more has gone wrong.
constexpr long max_attempts = 5000;

template <class P>
using TreeOf = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;

template <class P>
class FailureInjection : public ::testing::Test {
protected:
    // Leaves of one point on a grid full of ties: deep enough that the stacks grow
    // past their first storage, and the approximate search's queue past its first 64.
    static TreeOf<P> make_tree(std::uint32_t seed) {
        return Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(Shape::grid, 600, seed, 4), 1);
    }
    // Records of an earlier call, with no spare room: the first record of the next
    // call makes the vector grow.
    static neighborhood<P> earlier_records() {
        neighborhood<P> earlier{{7, 1.5f, nullptr}, {3, 0.25f, nullptr}};
        earlier.shrink_to_fit();
        return earlier;
    }
};

TYPED_TEST_SUITE(FailureInjection, PointTypes, );  // the empty name generator keeps clang -Wpedantic quiet

template <class P>
neighborhood<P> concatenated(neighborhood<P> a, const neighborhood<P>& b, std::size_t b_count) {
    a.insert(a.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b_count));
    return a;
}

// Runs `call` with the k-th allocation failing until it gets through; `check(thrown)`
// inspects the state while the call's objects still live. The blocks alive before and
// after each round must match. Returns how many rounds failed.
template <class Round>
long fail_each_allocation(Round round) {
    long failures = 0;
    for (long k = 1; k <= max_attempts; ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k << " fails");
        const long before = blocks_alive();
        const bool thrown = round(k);
        EXPECT_EQ(before, blocks_alive()) << "blocks leaked";
        if (!thrown) return failures;
        ++failures;
    }
    ADD_FAILURE() << "no call got through in " << max_attempts << " rounds";
    return failures;
}

// Calls `call` inside a scope that fails the k-th allocation. True when it threw
// std::bad_alloc; any other exception, or a refused allocation that did not come
// out as an exception, is a failure.
template <class Call>
bool run_failing(long k, Call call) {
    Scope scope(k);
    bool thrown = false;
    try {
        call();
    } catch (const std::bad_alloc&) {
        thrown = true;
    } catch (const std::exception& e) {
        scope.disarm();
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
    scope.disarm();
    EXPECT_EQ(scope.refused(), thrown) << "a refused allocation must come out as std::bad_alloc";
    return thrown;
}

TYPED_TEST(FailureInjection, ExactSearchKeepsEarlierRecordsAndSortedPartialResults) {
    using P = TypeParam;
    const TreeOf<P> tree = this->make_tree(101);
    const std::vector<P> queries = make_queries(tree.points, Shape::grid, 3, 102, 4);
    const neighborhood<P> earlier = this->earlier_records();
    struct Case {
        std::uint64_t n;
        float max_distance;
    };
    for (const Case c : {Case{1, 1e19f}, Case{40, 1e19f}, Case{200, 3.5f}, Case{700, 1e19f}}) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
            SCOPED_TRACE(::testing::Message() << "n " << c.n << ", max_distance " << c.max_distance << ", query " << q);
            const P& query = queries[q];
            nclosest::options options(c.n);
            options.max_distance = c.max_distance;
            const float r2 = options.max_distance * options.max_distance;
            const neighborhood<P> expected = brute_force_exact(tree, query, options);

            const long failures = fail_each_allocation([&](long k) {
                neighborhood<P> found = earlier;
                TraversalStack<P> stack;
                const bool thrown = run_failing(k, [&] { nclosest::search_exact(tree, query, options, found, stack); });
                if (!thrown) {
                    EXPECT_TRUE(same_records(concatenated(earlier, expected, expected.size()), found));
                    EXPECT_TRUE(stack.empty());
                    return false;
                }
                // Earlier records unchanged, then at most n of this call's, sorted,
                // each naming its point and its exact squared distance, none twice.
                if (found.size() < earlier.size()) {
                    ADD_FAILURE() << "earlier records lost";
                    return true;
                }
                EXPECT_TRUE(same_records(earlier, neighborhood<P>(found.begin(), found.begin() + earlier.size())));
                EXPECT_LE(found.size() - earlier.size(), c.n);
                std::set<std::uint64_t> seen;
                for (std::size_t i = earlier.size(); i < found.size(); ++i) {
                    const auto& r = found[i];
                    if (r.index >= tree.points.size()) {
                        ADD_FAILURE() << "index " << r.index << " past the points";
                        return true;
                    }
                    EXPECT_TRUE(seen.insert(r.index).second) << "index " << r.index << " twice";
                    EXPECT_EQ(r.point, &tree.points[r.index]);
                    EXPECT_EQ(bits(r.squared_distance), bits(Quorix::distance_squared(query, tree.points[r.index])));
                    EXPECT_LT(r.squared_distance, r2);
                    if (i > earlier.size()) {
                        EXPECT_LE(found[i - 1].squared_distance, r.squared_distance);
                    }
                }
                // The stack holds what was not processed; emptied, it serves again.
                while (!stack.empty()) stack.pop();
                neighborhood<P> again;
                nclosest::search_exact(tree, query, options, again, stack);
                EXPECT_TRUE(same_records(expected, again));
                return true;
            });
            EXPECT_GT(failures, 0);
        }
    }
}

TYPED_TEST(FailureInjection, ApproximateSearchAppendsNothingWhenItFails) {
    using P = TypeParam;
    const TreeOf<P> tree = this->make_tree(201);
    const std::vector<P> queries = make_queries(tree.points, Shape::grid, 2, 202, 4);
    const neighborhood<P> earlier = this->earlier_records();
    struct Case {
        std::uint64_t n;  // above 32 the candidate records come from the heap
        float epsilon;
        std::uint64_t max_leaves;
    };
    long total_failures = 0;  // how many allocations the searches make is theirs to choose; some must
    for (const Case c : {Case{5, 0.0f, ~std::uint64_t{0}}, Case{100, 0.0f, ~std::uint64_t{0}}, Case{64, 0.5f, 20}}) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
            for (const bool spare_room : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "n " << c.n << ", epsilon " << c.epsilon << ", max_leaves "
                                                  << c.max_leaves << ", query " << q << ", spare room " << spare_room);
                const P& query = queries[q];
                nclosest::options options(c.n);
                options.epsilon = c.epsilon;
                options.max_leaves = c.max_leaves;
                neighborhood<P> reference;
                nclosest::search_approx(tree, query, options, reference);
                ASSERT_FALSE(reference.empty());

                const long failures = fail_each_allocation([&](long k) {
                    neighborhood<P> found = earlier;
                    // With room for every record, appending cannot fail: whatever
                    // fails is the search's own, and nothing may be appended.
                    if (spare_room) found.reserve(earlier.size() + reference.size());
                    const bool thrown = run_failing(k, [&] { nclosest::search_approx(tree, query, options, found); });
                    if (!thrown) {
                        EXPECT_TRUE(same_records(concatenated(earlier, reference, reference.size()), found));
                        return false;
                    }
                    if (spare_room) {
                        EXPECT_TRUE(same_records(earlier, found));
                    } else {
                        // A failure while appending keeps the records appended before it.
                        if (found.size() < earlier.size() || found.size() > earlier.size() + reference.size()) {
                            ADD_FAILURE() << found.size() << " records";
                            return true;
                        }
                        EXPECT_TRUE(
                            same_records(concatenated(earlier, reference, found.size() - earlier.size()), found));
                    }
                    neighborhood<P> again;
                    nclosest::search_approx(tree, query, options, again);
                    EXPECT_TRUE(same_records(reference, again));
                    return true;
                });
                total_failures += failures;
            }
        }
    }
    EXPECT_GT(total_failures, 0);
}

TYPED_TEST(FailureInjection, SphereSearchKeepsItsRecordsAndTheHandleStaysUsable) {
    using P = TypeParam;
    using Handle = inside_volume<TreeOf<P>>;
    const TreeOf<P> tree = this->make_tree(301);
    const neighborhood<P> earlier = this->earlier_records();
    for (const float squared_radius : {-1.0f, 0.0f, 2.0f, 9.0f, 1e30f}) {
        for (const std::size_t centre : {std::size_t{0}, std::size_t{17}}) {
            SCOPED_TRACE(::testing::Message() << "squared radius " << squared_radius << ", centre " << centre);
            const auto sphere = sphere_with_squared_radius(tree.points[centre], squared_radius);
            const neighborhood<P> expected = sphere_walk_oracle(tree, sphere);
            fail_each_allocation([&](long k) {
                Handle handle(tree);
                neighborhood<P> found = earlier;
                const bool thrown = run_failing(k, [&] { handle.search(sphere, found); });
                if (!thrown) {
                    EXPECT_TRUE(same_records(concatenated(earlier, expected, expected.size()), found));
                    return false;
                }
                // The records appended so far stay, in walk order.
                EXPECT_TRUE(handle.ws->stack.empty());
                if (found.size() < earlier.size() || found.size() > earlier.size() + expected.size()) {
                    ADD_FAILURE() << found.size() << " records";
                    return true;
                }
                EXPECT_TRUE(same_records(concatenated(earlier, expected, found.size() - earlier.size()), found));
                // Through the same handle and through a copy, the next search is right.
                neighborhood<P> again;
                handle.search(sphere, again);
                EXPECT_TRUE(same_records(expected, again));
                again.clear();
                Handle(handle).search(sphere, again);
                EXPECT_TRUE(same_records(expected, again));
                return true;
            });
        }
    }
}

TYPED_TEST(FailureInjection, MakingAHandleLeaksNothing) {
    using P = TypeParam;
    using Handle = inside_volume<TreeOf<P>>;
    const TreeOf<P> tree = this->make_tree(401);
    const auto sphere = sphere_with_squared_radius(tree.points[5], 6.0f);
    const long failures = fail_each_allocation([&](long k) {
        Handle* made = nullptr;
        const bool thrown = run_failing(k, [&] { made = new Handle(tree); });
        if (thrown) {
            EXPECT_EQ(made, nullptr);
            return true;
        }
        neighborhood<P> found;
        made->search(sphere, found);
        EXPECT_TRUE(same_records(sphere_walk_oracle(tree, sphere), found));
        delete made;
        return false;
    });
    // The handle object, the workspace, its stack's storage, the shared count.
    EXPECT_EQ(failures, 4);
}

TYPED_TEST(FailureInjection, StackGrowthOrCopyThatFailsChangesNothing) {
    using P = TypeParam;
    using Entry = Quorix::TraversalEntry<P>;
    using Buffer = Keelson::circular_buffer_growable<Entry>;
    const TreeOf<P> tree = this->make_tree(501);
    const auto* nodes = tree.owned_nodes().data();
    // Full at each capacity in turn, so that the next push must grow the buffer.
    for (const std::size_t filled : {std::size_t{7}, std::size_t{15}, std::size_t{31}}) {
        SCOPED_TRACE(::testing::Message() << filled << " entries");
        Buffer original;
        for (std::size_t i = 0; i < filled; ++i) original.push_back(Entry(nodes + i, i % 3 == 0));
        ASSERT_EQ(original.capacity(), filled + 1);
        auto same_entries = [&](const Buffer& a) {
            Buffer x(a), y(original);
            if (x.size() != y.size()) return false;
            for (; !x.empty(); x.pop_back(), y.pop_back())
                if (x.back() != y.back()) return false;
            return true;
        };

        const long growth_failures = fail_each_allocation([&](long k) {
            Buffer buffer(original);
            const bool thrown = run_failing(k, [&] { buffer.push_back(Entry(nodes + filled, true)); });
            if (!thrown) {
                EXPECT_EQ(buffer.size(), filled + 1);
                EXPECT_TRUE(buffer.back() == Entry(nodes + filled, true));
                buffer.pop_back();
                EXPECT_TRUE(same_entries(buffer));
                return false;
            }
            EXPECT_EQ(buffer.capacity(), filled + 1);
            EXPECT_TRUE(same_entries(buffer));
            return true;
        });
        EXPECT_EQ(growth_failures, 1);

        const long copy_failures = fail_each_allocation([&](long k) {
            Buffer* copy = nullptr;
            if (run_failing(k, [&] { copy = new Buffer(original); })) return true;
            EXPECT_EQ(copy->capacity(), original.capacity());
            EXPECT_TRUE(same_entries(*copy));
            delete copy;
            return false;
        });
        EXPECT_EQ(copy_failures, 2);  // the buffer object, then its storage
    }
}

// The builder is header-only and compiled here, so N-D points go through the hooked
// aligned layer: copying the cloud in is part of each round.
TYPED_TEST(FailureInjection, BuildingATreeLeaksNothing) {
    using P = TypeParam;
    const std::vector<P> cloud = make_cloud<P>(Shape::clustered, 150, 601, 5);
    const TreeOf<P> expected = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 4);
    const long failures = fail_each_allocation([&](long k) {
        TreeOf<P> tree;
        const bool thrown = run_failing(k, [&] { tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(cloud, 4); });
        if (thrown) {
            EXPECT_EQ(tree.header, nullptr);
            return true;
        }
        Quorix::check_tree(tree);
        EXPECT_EQ(tree.owned_nodes().size(), expected.owned_nodes().size());
        return false;
    });
    if constexpr (!Quorix::detail::point_traits<P>::fixed_dimension) {
        EXPECT_GT(failures, 150);  // every point's aligned storage among them
    }
}

}  // namespace
