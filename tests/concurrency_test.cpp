// What may run at the same time: many searches over one tree, each with its own stack,
// result and handle; and copies of one handle made, assigned and destroyed on several
// threads while one thread searches through it. Run under ThreadSanitizer in CI;
// here the results are compared with a single-threaded run after the threads end.
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/sphere_oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::TraversalStack;
using Quorix::Queries::inside_volume;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

constexpr std::size_t thread_count = 4;
constexpr std::size_t query_count = 23;  // prime: every odd step visits each query once
constexpr std::size_t rounds = 3;        // each thread runs every query this many times

template <class P>
using TreeOf = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
template <class P>
using HandleOf = inside_volume<TreeOf<P>>;

template <class P>
class Concurrency : public ::testing::Test {
protected:
    Concurrency()
        : tree(Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(Shape::clustered, 3000, 71, 4), 6)),
          queries(make_queries(tree.points, Shape::clustered, query_count, 72, 4)),
          options(10) {
        options.epsilon = 0.25f;
        for (std::size_t q = 0; q < query_count; ++q) spheres.push_back(sphere_with_squared_radius(queries[q], 4.0f));
    }

    // One search of each kind for query q, appended to `out`.
    void search_all(std::size_t q, TraversalStack<P>& stack, HandleOf<P>& handle, neighborhood<P>& out) const {
        nclosest::search_exact(tree, queries[q], options, out, stack);
        nclosest::search_approx(tree, queries[q], options, out);
        handle.search(spheres[q], out);
    }

    const TreeOf<P> tree;
    const std::vector<P> queries;
    nclosest::options options;
    std::vector<Tessary::Solids::Sphere<P>> spheres;
};

TYPED_TEST_SUITE(Concurrency, PointTypes, );  // the empty name generator keeps clang -Wpedantic quiet

TYPED_TEST(Concurrency, SearchesWithTheirOwnStacksAndHandlesShareOneTree) {
    using P = TypeParam;
    using Handle = HandleOf<P>;
    std::vector<neighborhood<P>> expected(query_count);
    {
        TraversalStack<P> stack;
        Handle handle(this->tree);
        for (std::size_t q = 0; q < query_count; ++q) this->search_all(q, stack, handle, expected[q]);
    }

    // results[t][r * query_count + q]: thread t, round r, query q.
    std::vector<std::vector<neighborhood<P>>> results(thread_count, std::vector<neighborhood<P>>(rounds * query_count));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            TraversalStack<P> stack;
            Handle handle(this->tree);  // made separately: its own workspace
            for (std::size_t r = 0; r < rounds; ++r)
                for (std::size_t i = 0; i < query_count; ++i) {
                    // Each thread takes the queries in its own order (steps prime to the count).
                    const std::size_t q = (i * (2 * t + 1) + t) % query_count;
                    this->search_all(q, stack, handle, results[t][r * query_count + q]);
                }
        });
    for (std::thread& thread : threads) thread.join();

    for (std::size_t t = 0; t < thread_count; ++t)
        for (std::size_t r = 0; r < rounds; ++r)
            for (std::size_t q = 0; q < query_count; ++q)
                EXPECT_TRUE(same_records(expected[q], results[t][r * query_count + q]))
                    << "thread " << t << ", round " << r << ", query " << q;
}

TYPED_TEST(Concurrency, CopiesOfOneHandleComeAndGoOnManyThreadsWhileOneSearches) {
    using P = TypeParam;
    using Handle = HandleOf<P>;
    const TreeOf<P> other_tree = this->tree;  // a second tree for assignments across trees
    Handle original(this->tree);
    const Handle elsewhere(other_tree);
    std::vector<neighborhood<P>> expected(query_count);
    for (std::size_t q = 0; q < query_count; ++q) original.search(this->spheres[q], expected[q]);

    // Copies handed from the thread that made them to another that destroys them.
    std::mutex handover_mutex;
    std::vector<Handle> handover;

    std::vector<neighborhood<P>> searched(rounds * query_count);
    std::vector<std::thread> threads;
    // The only thread that searches through the shared workspace.
    threads.emplace_back([&] {
        for (std::size_t r = 0; r < rounds; ++r)
            for (std::size_t q = 0; q < query_count; ++q)
                original.search(this->spheres[q], searched[r * query_count + q]);
    });
    for (std::size_t t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 300; ++i) {
                Handle a(original);
                Handle b(elsewhere);
                b = a;          // now both share the original's workspace
                a = elsewhere;  // and back
                Handle c(b);
                if ((i + t) % 2 == 0) {
                    const std::lock_guard<std::mutex> lock(handover_mutex);
                    handover.push_back(c);
                } else {
                    Handle taken(elsewhere);
                    {
                        const std::lock_guard<std::mutex> lock(handover_mutex);
                        if (!handover.empty()) {
                            taken = handover.back();
                            handover.pop_back();
                        }
                    }
                    // `taken`, made on another thread, is let go of here.
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    handover.clear();

    EXPECT_EQ(original.ws.use_count(), 1);
    EXPECT_EQ(elsewhere.ws.use_count(), 1);
    for (std::size_t r = 0; r < rounds; ++r)
        for (std::size_t q = 0; q < query_count; ++q)
            EXPECT_TRUE(same_records(expected[q], searched[r * query_count + q])) << "round " << r << ", query " << q;
    neighborhood<P> again;
    original.search(this->spheres[0], again);
    EXPECT_TRUE(same_records(expected[0], again));
}

}  // namespace
