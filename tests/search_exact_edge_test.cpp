// search_exact at its edges: radius boundaries, overflow, ties, hand-built trees,
// what callers leave in the stack and the neighborhood, allocation and failure.
#include "support/failing_allocation.hpp"  // first: it compiles the aligned layer with its hooks

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/queries/detail/append_record.hpp>
#include <quorix/queries/search_exact.hpp>
#include "support/clouds.hpp"
#include "support/hand_tree.hpp"
#include "support/oracle.hpp"

namespace {

using namespace quorix_test;
using failing_allocation::Scope;
using Quorix::KdTree;
using Quorix::KdTreeNode;
using Quorix::vector2f;
using Quorix::vector3f;
using Quorix::vectorNf;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

template <class P>
using Tree = KdTree<P, Quorix::BalancedSplitPolicy>;

template <class P>
std::vector<std::uint64_t> indices_of(const neighborhood<P>& found, std::size_t from = 0) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = from; i < found.size(); ++i) out.push_back(found[i].index);
    return out;
}

// 2^64 - 2^40: the default max_distance. Its square rounds to 2^128 - 2^105.
const float default_radius = std::ldexp(float((1 << 24) - 1), 40);

TEST(SearchExactEdges, RadiusBoundariesAndOverflow) {
    // Points on the x axis around the query at the origin; the far ones sit at the
    // default squared radius, at the largest float, and beyond it.
    const std::vector<vector2f> points{
        vector2f(0, 0),
        vector2f(1, 0),
        vector2f(2, 0),
        vector2f(3, 0),                                     // squared distance 9
        vector2f(std::nextafter(default_radius, 0.0f), 0),  // 2^128 - 2^106: below the default radius
        vector2f(default_radius, 0),                        // exactly the default squared radius
        vector2f(default_radius, std::ldexp(1.0f, 52)),     // 2^128 - 2^104: the largest float
        vector2f(std::ldexp(1.0f, 65), 0),                  // overflows to infinity
    };
    ASSERT_EQ(Quorix::distance_squared(points[0], points[6]), std::numeric_limits<float>::max());
    ASSERT_EQ(Quorix::distance_squared(points[0], points[7]), std::numeric_limits<float>::infinity());
    struct Case {
        const char* what;
        float max_distance;  // NaN: keep the default
        std::uint64_t n;
        std::vector<std::uint64_t> expected;
    };
    const float keep = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"default radius: below 2^128 - 2^105 qualifies", keep, 100, {0, 1, 2, 3, 4}},
        {"a point at exactly the radius is not reported", 3.0f, 100, {0, 1, 2}},
        {"just above it is", std::nextafter(3.0f, 4.0f), 100, {0, 1, 2, 3}},
        {"radius 0 reports nothing, not even an equal point", 0.0f, 100, {}},
        {"a negative radius acts like its absolute value", -3.0f, 100, {0, 1, 2}},
        {"a radius whose square overflows: every finite distance", 2e19f, 100, {0, 1, 2, 3, 4, 5, 6}},
        {"infinite radius", std::numeric_limits<float>::infinity(), 100, {0, 1, 2, 3, 4, 5, 6}},
        {"n limits the count", keep, 2, {0, 1}},
        {"n = 0 appends nothing", keep, 0, {}},
        {"fewer than n within the radius: all of them", 2.5f, 5, {0, 1, 2}},
    };
    for (std::size_t leaf_size : {1u, 3u, 8u}) {
        const auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(points, leaf_size);
        Quorix::TraversalStack<vector2f> stack;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", leaf size " << leaf_size);
            nclosest::options options(c.n);
            if (!std::isnan(c.max_distance)) options.max_distance = c.max_distance;
            neighborhood<vector2f> found;
            nclosest::search_exact(tree, vector2f(0, 0), options, found, stack);
            EXPECT_TRUE(stack.empty());
            EXPECT_EQ(indices_of(found), c.expected);
            for (const auto& record : found) {
                EXPECT_EQ(record.point, &tree.points[record.index]);
                EXPECT_EQ(bits(record.squared_distance),
                          bits(Quorix::distance_squared(vector2f(0, 0), tree.points[record.index])));
            }
        }
    }
}

TEST(SearchExactEdges, FarBoxTestIsStrict) {
    // The far leaf's box is made to understate its point, which shows whether the box
    // test lets the leaf in: a box at exactly the radius is visited, one beyond it
    // is not. Query at the origin, first child near; far box from x = 2.
    const std::vector<vector2f> points{vector2f(0, 0), vector2f(1, 0)};
    struct Case {
        const char* what;
        float box_lower_x;
        float max_distance;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"box at exactly the squared radius: visited", 2.0f, 2.0f, {0, 1}},
        {"box just beyond: dropped", std::nextafter(2.0f, 3.0f), 2.0f, {0}},
        {"box within: visited", 1.5f, 2.0f, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tree = hand_tree<vector2f>(points, {link(1), inner(2, 3, 0, 0.5f), leaf({0}), leaf({1})},
                                              [&](NodeBlock<vector2f>& nodes, std::vector<vector2f>&) {
                                                  nodes[3].box.lower[0] = c.box_lower_x;
                                                  nodes[3].box.upper[0] = 10.0f;
                                              });
        nclosest::options options(10);
        options.max_distance = c.max_distance;
        neighborhood<vector2f> found;
        Quorix::TraversalStack<vector2f> stack;
        nclosest::search_exact(tree, vector2f(0, 0), options, found, stack);
        EXPECT_EQ(indices_of(found), c.expected);
    }
}

TEST(SearchExactEdges, HandBuiltTrees) {
    // vector3f points at squared distances from the origin: A 5, B 3, C 5, D 5, E 1.
    const std::vector<vector3f> points{vector3f(1, 2, 0), vector3f(1, 1, 1), vector3f(2, 1, 0), vector3f(0, 1, 2),
                                       vector3f(1, 0, 0)};
    enum { A, B, C, D, E };
    struct Case {
        const char* what;
        std::vector<NodeLayout> nodes;
        std::uint64_t n;
        std::vector<std::uint64_t> expected;
        bool names_a_point_twice = false;  // outside what check_tree accepts, searched all the same
    };
    const Case cases[] = {
        {"header without children or indices: nothing", {leaf({})}, 10, {}},
        {"header without children searched as a leaf", {leaf({C, E, B})}, 10, {E, B, C}},
        {"one leaf under the header", {link(1), leaf({A, B, C, D})}, 10, {B, A, C, D}},
        {"ties for the n-th place: the first reached stays", {link(1), leaf({A, B, C, D})}, 2, {B, A}},
        {"walk order across leaves, first child near",
         {link(1), inner(2, 3, 0, 10.0f), leaf({A, B}), leaf({C, D})},
         2,
         {B, A}},
        {"walk order across leaves, second child near",
         {link(1), inner(2, 3, 0, -10.0f), leaf({A, B}), leaf({C, D})},
         3,
         {B, C, D}},
        {"split value equal to the query coordinate: first child near",
         {link(1), inner(2, 3, 0, 0.0f), leaf({A, B}), leaf({C, D})},
         3,
         {B, A, C}},
        {"an empty leaf contributes nothing", {link(1), inner(2, 3, 1, 0.0f), leaf({}), leaf({D, E})}, 10, {E, D}},
        {"a repeated index is reported once per repetition", {leaf({E, B, E, E})}, 10, {E, E, E, B}, true},
        {"repeats count against n", {leaf({E, B, E, E})}, 2, {E, E}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tree = hand_tree<vector3f>(points, c.nodes);
        if (!c.names_a_point_twice) Quorix::check_tree(tree);
        neighborhood<vector3f> found;
        Quorix::TraversalStack<vector3f> stack;
        nclosest::search_exact(tree, vector3f(0, 0, 0), nclosest::options(c.n), found, stack);
        EXPECT_TRUE(stack.empty());
        EXPECT_EQ(indices_of(found), c.expected);
    }
}

TEST(SearchExactEdges, EarlierRecordsStayInFrontAndAreNotCounted) {
    const auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<vector2f>(Shape::uniform, 200, 5), 4);
    const vector2f other(-1, -1);
    const neighborhood<vector2f> earlier{{7, 0.0f, nullptr}, {3, 1e30f, &other}, {9, -1.0f, nullptr}};
    for (std::uint64_t n : {0u, 1u, 2u, 50u}) {
        SCOPED_TRACE(::testing::Message() << "n " << n);
        neighborhood<vector2f> found = earlier;
        Quorix::TraversalStack<vector2f> stack;
        nclosest::search_exact(tree, vector2f(0, 0), nclosest::options(n), found, stack);
        ASSERT_EQ(found.size(), 3 + n);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(found[i].index, earlier[i].index);
            EXPECT_EQ(bits(found[i].squared_distance), bits(earlier[i].squared_distance));
            EXPECT_EQ(found[i].point, earlier[i].point);
        }
        neighborhood<vector2f> alone;
        nclosest::search_exact(tree, vector2f(0, 0), nclosest::options(n), alone, stack);
        EXPECT_EQ(indices_of(found, 3), indices_of(alone));
    }
}

TEST(SearchExactEdges, EntriesAlreadyOnTheStackAreProcessedAfterTheRoot) {
    // Points 0 and 1 tie; a leaf holding point 1 waits on the stack at the call. Its
    // point comes after the tree's own, so the tie order shows the processing order.
    const std::vector<vector2f> points{vector2f(1, 0), vector2f(0, 1), vector2f(5, 5)};
    const auto tree = hand_tree<vector2f>(points, {link(1), inner(2, 3, 0, 2.0f), leaf({0, 1}), leaf({2})});
    KdTreeNode<vector2f> waiting;
    waiting.indices = {1};
    for (bool flag : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "waiting entry flagged " << flag);
        Quorix::TraversalStack<vector2f> stack;
        stack.push({&waiting, flag});
        neighborhood<vector2f> found;
        nclosest::search_exact(tree, vector2f(0, 0), nclosest::options(10), found, stack);
        EXPECT_TRUE(stack.empty());
        EXPECT_EQ(indices_of(found), (std::vector<std::uint64_t>{0, 1, 1, 2}));
    }
    Quorix::TraversalStack<vector2f> stack;
    stack.push({&waiting, true});
    neighborhood<vector2f> found;
    nclosest::search_exact(tree, vector2f(0, 0), nclosest::options(0), found, stack);
    EXPECT_TRUE(stack.empty());
    EXPECT_TRUE(found.empty());
}

TEST(SearchExactEdges, TwoDimensionalPaddingChangesNothing) {
    const std::uint32_t seed = 31;
    for (Shape shape : {Shape::uniform, Shape::grid}) {
        SCOPED_TRACE(shape_name(shape));
        const std::vector<vector2f> junk = make_cloud<vector2f>(shape, 500, seed);  // padding holds junk
        std::vector<vector2f> clean = junk;
        for (auto& p : clean) p[2] = p[3] = 0.0f;
        const auto junk_tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(junk, 6);
        const auto clean_tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(clean, 6);
        Quorix::TraversalStack<vector2f> stack;
        for (const vector2f& q : make_queries(clean, shape, 30, seed)) {
            vector2f noisy = q;
            noisy[2] = std::numeric_limits<float>::quiet_NaN();
            noisy[3] = -1e30f;
            vector2f plain = q;
            plain[2] = plain[3] = 0.0f;
            nclosest::options options(9);
            options.max_distance = 40.0f;
            neighborhood<vector2f> a, b;
            nclosest::search_exact(junk_tree, noisy, options, a, stack);
            nclosest::search_exact(clean_tree, plain, options, b, stack);
            ASSERT_EQ(indices_of(a), indices_of(b));
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(bits(a[i].squared_distance), bits(b[i].squared_distance));
        }
    }
}

// The stack's container, to see its capacity.
template <class P>
const auto& container_of(const Quorix::TraversalStack<P>& stack) {
    struct Access : Quorix::TraversalStack<P> {
        static const auto& get(const Quorix::TraversalStack<P>& s) { return s.*(&Access::c); }
    };
    return Access::get(stack);
}

template <class P>
void expect_reuse_without_allocation(std::size_t dimension) {
    const auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(
        make_cloud<P>(Shape::clustered, 4000, 77, dimension), 1);  // deep: the stack grows past 8
    const std::vector<P> queries = make_queries(tree.points, Shape::clustered, 200, 77, dimension);
    Quorix::TraversalStack<P> stack;
    neighborhood<P> found;
    found.reserve(16);
    nclosest::options options(16);
    nclosest::search_exact(tree, queries[0], options, found, stack);
    std::size_t capacity = container_of(stack).capacity();
    EXPECT_GT(capacity, 8u);
    for (int round = 0; round < 3; ++round) {
        for (const P& q : queries) {  // warm the stack to its deepest need
            found.clear();
            nclosest::search_exact(tree, q, options, found, stack);
        }
    }
    capacity = container_of(stack).capacity();
    Scope scope;
    for (const P& q : queries) {
        found.clear();
        nclosest::search_exact(tree, q, options, found, stack);
    }
    scope.disarm();
    EXPECT_EQ(container_of(stack).capacity(), capacity);
    EXPECT_TRUE(stack.empty());
    // At most the N-D copy of the query per call; the four-float searches allocate nothing.
    EXPECT_LE(static_cast<std::size_t>(scope.attempted()),
              Quorix::detail::point_traits<P>::fixed_dimension ? 0u : queries.size());
}

TEST(SearchExactEdges, ReusedStackKeepsItsCapacityAndSearchesAllocateNothing) {
    expect_reuse_without_allocation<vector2f>(2);
    expect_reuse_without_allocation<vector3f>(3);
    expect_reuse_without_allocation<vectorNf>(6);
}

TEST(SearchExactEdges, OutOfMemoryLeavesSortedPartialResults) {
    // Refuse the k-th allocation of a call for every k until the call gets through:
    // earlier records stay in front, this call's records are sorted and at most n, and
    // each names its point and distance correctly. A small n keeps its records sorted
    // throughout; a large one sorts them when the exception passes.
    const auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<vector3f>(Shape::grid, 3000, 8), 2);
    const vector3f query(3.5f, 3.0f, 2.5f);
    for (const std::uint64_t n : {40u, 500u}) {
        bool completed = false;
        for (long k = 1; !completed && k <= 200; ++k) {
            SCOPED_TRACE(::testing::Message() << "n " << n << ", allocation " << k << " refused");
            neighborhood<vector3f> found{{1, 0.0f, nullptr}};
            Quorix::TraversalStack<vector3f> stack;
            {
                Scope scope(k);
                try {
                    nclosest::search_exact(tree, query, nclosest::options(n), found, stack);
                    completed = true;
                } catch (const std::bad_alloc&) {
                }
            }
            ASSERT_GE(found.size(), 1u);
            EXPECT_EQ(found[0].index, 1u);
            EXPECT_LE(found.size() - 1, n);
            for (std::size_t i = 1; i < found.size(); ++i) {
                EXPECT_EQ(found[i].point, &tree.points[found[i].index]);
                EXPECT_EQ(bits(found[i].squared_distance),
                          bits(Quorix::distance_squared(query, tree.points[found[i].index])));
                if (i > 1) {
                    EXPECT_LE(found[i - 1].squared_distance, found[i].squared_distance);
                }
            }
            if (completed) {
                EXPECT_TRUE(stack.empty());
                EXPECT_GT(k, 1);  // some allocation was refused before
            }
        }
        EXPECT_TRUE(completed);
    }
}

// An allocator whose containers hold at most three elements.
template <class T>
struct ThreeAtMost {
    using value_type = T;
    ThreeAtMost() = default;
    template <class U>
    ThreeAtMost(const ThreeAtMost<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    std::size_t max_size() const noexcept { return 3; }
};
template <class T, class U>
bool operator==(const ThreeAtMost<T>&, const ThreeAtMost<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const ThreeAtMost<T>&, const ThreeAtMost<U>&) noexcept {
    return false;
}

TEST(SearchExactEdges, AppendingPastTheMaximumSizeIsALengthError) {
    using Record = Quorix::Queries::neighbor<vector2f>;
    std::vector<Record, ThreeAtMost<Record>> records;
    ASSERT_EQ(records.max_size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) Quorix::Queries::detail::append_record(records, Record{i, 1.0f, nullptr});
    try {
        Quorix::Queries::detail::append_record(records, Record{3, 2.0f, nullptr});
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector<T> too long");
    }
    ASSERT_EQ(records.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].index, i);

    // And the plain neighborhood takes records through the same check.
    neighborhood<vector2f> found;
    Quorix::Queries::detail::append_record(found, Record{5, 1.0f, nullptr});
    EXPECT_EQ(found.size(), 1u);
}

// The heap that keeps the records for a large n, against the plain insertion it stands
// in for, on the same walk: the same records in the same order, also when distances
// are infinite or NaN, and also when an allocation fails midway (both grow the
// neighborhood at the same candidates, so the k-th allocation fails at the same
// moment, and the heap must then leave what insertion leaves).
template <class Records, class Tree>
neighborhood<typename Tree::point_type> walk_and_settle(const Tree& tree, const typename Tree::point_type& query,
                                                        std::uint64_t n, long fail_at, bool& thrown) {
    using P = typename Tree::point_type;
    const float r2 = 1e30f * 1e30f;
    neighborhood<P> found{{1, 0.5f, nullptr}};
    found.shrink_to_fit();
    Quorix::TraversalStack<P> stack;
    Records records(Quorix::Queries::detail::neighborhood_storage<P>(found), n, r2, tree.points.data());
    thrown = false;
    Scope scope(fail_at);
    try {
        Quorix::Queries::detail::exact_walk(tree, query, records, stack);
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    records.settle();
    return found;
}

template <class P>
void expect_heap_keeps_what_insertion_keeps(std::size_t dimension) {
    using Plain = Quorix::Queries::detail::exact_list<P>;
    using Heap = Quorix::Queries::detail::exact_heap<P>;
    const float inf = std::numeric_limits<float>::infinity();
    // A grid full of ties, some points pushed to infinity in one coordinate after the
    // build (which refuses them). Their boxes no longer hold them, but both lists see
    // the same bound at every moment, so the walks stay the same.
    auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(Shape::grid, 400, 23, dimension), 3);
    for (std::size_t i = 0; i < tree.points.size(); i += 37)
        Quorix::detail::point_traits<P>::coordinates(tree.points[i])[i % dimension] = (i % 2) ? inf : -inf;
    std::vector<P> queries = make_queries(tree.points, Shape::grid, 3, 29, dimension);
    for (float odd : {inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
        P q = queries[1];
        Quorix::detail::point_traits<P>::coordinates(q)[0] = odd;
        queries.push_back(q);
    }
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (std::uint64_t n : {1u, 64u, 150u, 390u, 400u, 450u}) {
            SCOPED_TRACE(::testing::Message() << "query " << q << ", n " << n);
            bool thrown = false;
            const neighborhood<P> expected = walk_and_settle<Plain>(tree, queries[q], n, 0, thrown);
            EXPECT_TRUE(same_records(expected, walk_and_settle<Heap>(tree, queries[q], n, 0, thrown)));
            if (q != 0) continue;
            for (long k = 1; thrown || k == 1; ++k) {
                SCOPED_TRACE(::testing::Message() << "allocation " << k << " refused");
                bool plain_thrown = false;
                const neighborhood<P> partial = walk_and_settle<Plain>(tree, queries[q], n, k, plain_thrown);
                EXPECT_TRUE(same_records(partial, walk_and_settle<Heap>(tree, queries[q], n, k, thrown)));
                EXPECT_EQ(plain_thrown, thrown);
            }
        }
    }
}

TEST(SearchExactEdges, HeapKeepsWhatInsertionKeeps) {
    expect_heap_keeps_what_insertion_keeps<vector3f>(3);
    expect_heap_keeps_what_insertion_keeps<vectorNf>(5);
}

}  // namespace
