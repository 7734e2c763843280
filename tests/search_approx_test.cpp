// search_approx: against search_exact with default settings, against a plain reference
// of the priority search for any epsilon and leaf budget, the (1 + epsilon) bound, and
// the leaf budget, tie and error cases on small hand-built trees.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/clouds.hpp"
#include "support/oracle.hpp"

namespace {

using namespace quorix_test;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

template <class P, class Policy>
struct TreeCase {
    using point_type = P;
    using policy = Policy;
};

using Cases = ::testing::Types<
    TreeCase<Quorix::vector2f, Quorix::BalancedSplitPolicy>, TreeCase<Quorix::vector2f, Quorix::ApproximateBalancedSplitPolicy>,
    TreeCase<Quorix::vector2f, Quorix::BalancedHighestVarianceSplitPolicy>,
    TreeCase<Quorix::vector3f, Quorix::BalancedSplitPolicy>, TreeCase<Quorix::vector3f, Quorix::ApproximateBalancedSplitPolicy>,
    TreeCase<Quorix::vector3f, Quorix::BalancedHighestVarianceSplitPolicy>,
    TreeCase<Quorix::vectorNf, Quorix::BalancedSplitPolicy>, TreeCase<Quorix::vectorNf, Quorix::ApproximateBalancedSplitPolicy>,
    TreeCase<Quorix::vectorNf, Quorix::BalancedHighestVarianceSplitPolicy>>;

const Shape all_shapes[] = {Shape::uniform, Shape::clustered, Shape::grid, Shape::duplicates};

template <class P>
std::vector<std::size_t> dimensions_for() {
    if (Quorix::detail::point_traits<P>::fixed_dimension) return {3};
    return {1, 2, 3, 5, 8, 17};
}

// The same points and boxes with the children of every inner node swapped, so that
// the descent goes the other way at every node. The copy owns its nodes through
// `nodes`, which must outlive `tree`.
template <class Tree>
struct Mirrored {
    using Node = typename Tree::node_type;
    std::vector<Node> nodes;
    Tree tree;

    explicit Mirrored(const Tree& original) : nodes(original.owned_nodes()) {
        const Node* base = original.owned_nodes().data();
        auto moved = [&](const Node* link) { return link ? nodes.data() + (link - base) : nullptr; };
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            Node& node = nodes[i];
            const Node* first = moved(node.first_child);
            const Node* second = moved(node.second_child);
            const bool swap = i != 0 && first != nullptr;  // the header keeps its only child
            node.first_child = swap ? second : first;
            node.second_child = swap ? first : second;
        }
        tree.header = nodes.data();
        tree.points = original.points;
    }
};

// The priority search written out plainly: the heap through std::push_heap and
// std::pop_heap, the box distance through the closest_point kernel.
template <class Tree>
neighborhood<typename Tree::point_type> reference_approx(const Tree& tree, const typename Tree::point_type& query,
                                                          const nclosest::options& options) {
    using P = typename Tree::point_type;
    using Node = typename Tree::node_type;
    struct Entry {
        const Node* node;
        float box_distance;
    };
    const auto farther = [](const Entry& a, const Entry& b) { return a.box_distance > b.box_distance; };
    std::vector<Entry> heap;
    neighborhood<P> records(options.n);
    std::uint64_t count = 0;
    std::uint64_t leaves = 0;
    float r2 = options.max_distance * options.max_distance;
    const float factor = options.epsilon + 1.0f;

    const auto descend = [&](const Node* node) {
        while (node->first_child) {
            const float d = coordinate_of(query, node->split_dimension) - node->split_value;
            const Node* next = d > 0 ? node->first_child : node->second_child;
            const Node* other = d > 0 ? node->second_child : node->first_child;
            const float b = Quorix::distance_squared(query, Quorix::closest_point(other->box, query));
            if (!(count == options.n && b * factor >= r2)) {
                heap.push_back({other, b});
                std::push_heap(heap.begin(), heap.end(), farther);
            }
            node = next;
        }
        ++leaves;
        for (const std::uint64_t i : node->indices) {
            const float s = Quorix::distance_squared(query, tree.points[i]);
            if (s >= r2) continue;
            std::uint64_t j = count;
            for (; j > 0 && records[j - 1].squared_distance > s; --j)
                if (j < options.n) records[j] = records[j - 1];
            if (j < options.n) records[j] = {i, s, &tree.points[i]};
            if (count < options.n) ++count;
            if (count == options.n && count > 0) r2 = records[count - 1].squared_distance;
        }
    };

    descend(tree.root().position);
    while (!(leaves >= options.max_leaves && count == options.n) && !heap.empty() && r2 > heap.front().box_distance) {
        const Node* node = heap.front().node;
        std::pop_heap(heap.begin(), heap.end(), farther);
        heap.pop_back();
        descend(node);
    }
    records.resize(count);
    return records;
}

// ---------------------------------------------------------------- random clouds

template <class Case>
class SearchApproxRandom : public ::testing::Test {};
TYPED_TEST_SUITE(SearchApproxRandom, Cases, );  // empty name generator: clang -Wpedantic wants the argument

// Default settings give search_exact's squared distances; among ties at the n-th place
// the indices may differ, so each record is checked against its own point instead.
TYPED_TEST(SearchApproxRandom, DefaultsGiveExactSquaredDistances) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::policy;
    for (Shape shape : all_shapes)
        for (std::size_t dimension : dimensions_for<P>())
            for (std::size_t size : {0u, 1u, 9u, 400u, 2500u}) {
                const std::uint32_t seed = static_cast<std::uint32_t>(size * 131 + dimension * 7 + static_cast<int>(shape));
                SCOPED_TRACE(::testing::Message() << shape_name(shape) << " cloud, " << size << " points, dimension "
                                                  << dimension << ", seed " << seed);
                const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, dimension), 6);
                Quorix::TraversalStack<P> stack;
                for (const P& query : make_queries(tree.points, shape, 15, seed, dimension))
                    for (std::uint64_t n : {0u, 1u, 8u, 33u, 100u})
                        for (float radius : {2.0f, 40.0f, 0.0f}) {
                            nclosest::options options(n);
                            if (radius > 0.0f) options.max_distance = radius;
                            neighborhood<P> exact;
                            nclosest::search_exact(tree, query, options, exact, stack);
                            // Records already there stay in front, untouched.
                            neighborhood<P> found{{7, -1.0f, nullptr}};
                            nclosest::search_approx(tree, query, options, found);
                            ASSERT_EQ(found.size(), exact.size() + 1) << "n " << n << ", radius " << radius;
                            EXPECT_EQ(found[0].index, 7u);
                            EXPECT_EQ(found[0].point, nullptr);
                            for (std::size_t k = 0; k < exact.size(); ++k) {
                                const auto& record = found[k + 1];
                                ASSERT_EQ(bits(exact[k].squared_distance), bits(record.squared_distance))
                                    << "record " << k << ", n " << n << ", radius " << radius;
                                ASSERT_LT(record.index, tree.points.size());
                                ASSERT_EQ(record.point, &tree.points[record.index]);
                                ASSERT_EQ(bits(Quorix::distance_squared(query, tree.points[record.index])),
                                          bits(record.squared_distance));
                            }
                        }
            }
}

// Any epsilon and leaf budget: record for record, tie order included, what the plain
// reference gives, on trees descended either way.
TYPED_TEST(SearchApproxRandom, MatchesReferenceRecordByRecord) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::policy;
    const float epsilons[] = {0.0f, 0.1f, 0.5f, 1.0f, 3.0f, -0.5f};
    const std::uint64_t budgets[] = {0, 1, 2, 3, 5, 12, std::numeric_limits<std::uint64_t>::max()};
    const std::uint64_t counts[] = {0, 1, 2, 5, 8, 40};
    for (Shape shape : all_shapes)
        for (std::size_t dimension : dimensions_for<P>())
            for (std::size_t size : {1u, 2u, 30u, 700u}) {
                const std::uint32_t seed = static_cast<std::uint32_t>(size * 977 + dimension * 13 + static_cast<int>(shape));
                std::mt19937 rng(seed);
                const std::size_t leaf_size = 1 + rng() % 8;
                SCOPED_TRACE(::testing::Message() << shape_name(shape) << " cloud, " << size << " points, dimension "
                                                  << dimension << ", leaf size " << leaf_size << ", seed " << seed);
                const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, size, seed, dimension), leaf_size);
                const Mirrored<std::decay_t<decltype(tree)>> mirrored(tree);
                for (const P& query : make_queries(tree.points, shape, 12, seed, dimension))
                    for (int trial = 0; trial < 6; ++trial) {
                        nclosest::options options(counts[rng() % 6]);
                        options.epsilon = epsilons[rng() % 6];
                        options.max_leaves = budgets[rng() % 7];
                        if (rng() % 3 == 0) options.max_distance = static_cast<float>(1 + rng() % 30);
                        const bool mirror = rng() % 2 == 0;
                        const auto& searched = mirror ? mirrored.tree : tree;
                        neighborhood<P> found;
                        nclosest::search_approx(searched, query, options, found);
                        ASSERT_TRUE(same_records(reference_approx(searched, query, options), found))
                            << "n " << options.n << ", epsilon " << options.epsilon << ", max_leaves "
                            << options.max_leaves << ", max_distance " << options.max_distance
                            << (mirror ? ", mirrored" : "");
                    }
            }
}

// Without a leaf budget the n-th squared distance is within (1 + epsilon) of the true
// one. The bound is exact in single precision: a missed point's box distance is not
// above the point's own squared distance, and rounding keeps order, so the radius
// that left the box out is at most fl(true n-th * fl(1 + epsilon)).
TYPED_TEST(SearchApproxRandom, EpsilonBoundsTheNthDistance) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::policy;
    for (Shape shape : {Shape::uniform, Shape::clustered})
        for (std::size_t dimension : dimensions_for<P>()) {
            const std::uint32_t seed = static_cast<std::uint32_t>(dimension * 31 + static_cast<int>(shape));
            SCOPED_TRACE(::testing::Message() << shape_name(shape) << " cloud, dimension " << dimension << ", seed " << seed);
            const auto tree = Quorix::build_tree<Policy>(make_cloud<P>(shape, 3000, seed, dimension), 4);
            Quorix::TraversalStack<P> stack;
            for (const P& query : make_queries(tree.points, shape, 25, seed, dimension))
                for (std::uint64_t n : {1u, 8u, 30u})
                    for (float epsilon : {0.1f, 0.5f, 1.0f, 3.0f}) {
                        nclosest::options options(n);
                        options.epsilon = epsilon;
                        neighborhood<P> exact, found;
                        nclosest::search_exact(tree, query, options, exact, stack);
                        nclosest::search_approx(tree, query, options, found);
                        ASSERT_EQ(found.size(), n);
                        const float bound = exact.back().squared_distance * (epsilon + 1.0f);
                        EXPECT_LE(found.back().squared_distance, bound) << "n " << n << ", epsilon " << epsilon;
                        for (std::size_t k = 0; k < n; ++k) EXPECT_GE(found[k].squared_distance, exact[k].squared_distance);
                    }
        }
}

// A budget of 0 acts as a budget of 1: the first leaf is scanned regardless.
TYPED_TEST(SearchApproxRandom, BudgetsZeroAndOneAgree) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::policy;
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
using Node = Tree::node_type;

Quorix::BoundingBox<Point> box_of(const std::vector<Point>& points, const std::vector<std::uint64_t>& indices) {
    Quorix::BoundingBox<Point> box;
    box.lower = box.upper = points[indices.front()];
    for (std::uint64_t i : indices)
        for (std::size_t k = 0; k < 3; ++k) {
            box.lower[k] = std::min(box.lower[k], points[i][k]);
            box.upper[k] = std::max(box.upper[k], points[i][k]);
        }
    return box;
}

// A header over one inner node splitting x at 0, with one leaf per child. The nodes
// live in the fixture, which must outlive the tree's use.
struct TwoLeaves {
    std::vector<Node> nodes = std::vector<Node>(4);
    Tree tree;

    TwoLeaves(std::vector<Point> points, std::vector<std::uint64_t> first, std::vector<std::uint64_t> second) {
        Node &header = nodes[0], &root = nodes[1], &a = nodes[2], &b = nodes[3];
        a.indices = std::move(first);
        b.indices = std::move(second);
        a.box = box_of(points, a.indices);
        b.box = box_of(points, b.indices);
        std::vector<std::uint64_t> all(points.size());
        for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
        root.box = header.box = box_of(points, all);
        root.first_child = &a;
        root.second_child = &b;
        root.split_dimension = 0;
        root.split_value = 0.0f;
        header.first_child = &root;
        tree.header = &header;
        tree.points = std::move(points);
        Quorix::check_tree(tree);
    }
};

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
    const TwoLeaves fixture({Point(-1, 0, 0), Point(1, 0, 0)}, {0}, {1});
    nclosest::options options(1);
    options.max_leaves = 1;
    EXPECT_EQ(search(fixture.tree, Point(0.0f, 0, 0), options), std::vector<std::uint64_t>{1});  // at the split: second
    EXPECT_EQ(search(fixture.tree, Point(-0.5f, 0, 0), options), std::vector<std::uint64_t>{1});
    EXPECT_EQ(search(fixture.tree, Point(0.5f, 0, 0), options), std::vector<std::uint64_t>{0});
    // Without a budget the queued child is taken, since its box is nearer than the radius.
    options.max_leaves = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(search(fixture.tree, Point(-0.5f, 0, 0), options), std::vector<std::uint64_t>{0});
}

// A spent budget ends nothing while the list is not full.
TEST(SearchApproxDescent, SpentBudgetGoesOnUntilTheListIsFull) {
    const TwoLeaves fixture({Point(-1, 0, 0), Point(1, 0, 0), Point(2, 0, 0)}, {0}, {1, 2});
    nclosest::options options(3);
    options.max_leaves = 0;
    EXPECT_EQ(search(fixture.tree, Point(3, 0, 0), options), (std::vector<std::uint64_t>{2, 1, 0}));
    EXPECT_EQ(search(fixture.tree, Point(-3, 0, 0), options), (std::vector<std::uint64_t>{0, 1, 2}));
}

// Equal squared distances keep scan order: A (5), B (3), C (5) with n = 2 give B, A.
TEST(SearchApproxTies, EqualDistancesKeepScanOrder) {
    const std::vector<Point> points{Point(1, 2, 0), Point(1, 1, 1), Point(2, 1, 0)};
    for (const std::vector<std::uint64_t>& order : {std::vector<std::uint64_t>{0, 1, 2}, std::vector<std::uint64_t>{2, 1, 0}}) {
        std::vector<Node> nodes(1);
        nodes[0].indices = order;
        nodes[0].box = box_of(points, order);
        Tree tree;
        tree.header = nodes.data();  // no first child: the header is the only leaf
        tree.points = points;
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
    std::vector<Node> nodes(1);
    nodes[0].indices = {0, 1};  // point 2 is in no leaf and is never found
    nodes[0].box = box_of(points, nodes[0].indices);
    Tree tree;
    tree.header = nodes.data();
    tree.points = points;
    EXPECT_EQ(search(tree, Point(9, 9, 9), nclosest::options(5)), (std::vector<std::uint64_t>{0, 1}));
    nodes[0].indices.clear();
    EXPECT_TRUE(search(tree, Point(9, 9, 9), nclosest::options(5)).empty());
}

// n = 0 and max_distance = 0 append nothing, not even a point equal to the query; a
// point at exactly the radius is left out.
TEST(SearchApproxEdges, NothingQualifies) {
    const TwoLeaves fixture({Point(-1, 0, 0), Point(1, 0, 0), Point(3, 0, 0)}, {0}, {1, 2});
    neighborhood<Point> found{{42, 1.0f, nullptr}};
    nclosest::search_approx(fixture.tree, Point(1, 0, 0), nclosest::options(0), found);
    nclosest::options zero_radius(3);
    zero_radius.max_distance = 0.0f;
    nclosest::search_approx(fixture.tree, Point(1, 0, 0), zero_radius, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].index, 42u);

    nclosest::options radius_two(3);
    radius_two.max_distance = -2.0f;  // only the square counts
    EXPECT_EQ(search(fixture.tree, Point(1, 0, 0), radius_two), std::vector<std::uint64_t>{1});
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
