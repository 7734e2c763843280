// The plain types around the tree: points, sphere, options, the aligned allocator,
// the exported small classes, and copying and moving a tree.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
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
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

// Measures how many bytes into the object a member lies by subtracting char addresses. Both
// arguments are references, so the member must belong to that same object. It works on a live
// object, so it also serves types that are not standard-layout, where offsetof is only
// conditionally supported.
template <class T, class M>
std::ptrdiff_t offset(const T& object, const M& member) {
    return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&object);
}

TEST(TreeModel, FourFloatPoints) {
    static_assert(sizeof(vector3f) == 4 * sizeof(float) && alignof(vector3f) == alignof(float), "four plain floats");
    static_assert(vector2f::size() == 2 && vector3f::size() == 3, "dimension counts");
    const vector3f zero;
    // Runs to 4, not 3, to cover the padding float, and compares bits because -0.0f would pass an
    // ordinary comparison with zero.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(bits(zero[k]), 0u);
    const vector2f p(1.5f, -2.5f);
    EXPECT_EQ(p[0], 1.5f);
    EXPECT_EQ(p(1), -2.5f);
    EXPECT_EQ(bits(p[2]), 0u);
    EXPECT_EQ(bits(p[3]), 0u);
    vector3f q(1, 2, 3);
    // A NaN never equals itself, so the checks below compare bytes with memcmp instead of
    // comparing floats.
    q[3] = std::numeric_limits<float>::quiet_NaN();
    const vector3f copy = q;  // padding travels with the copy
    EXPECT_EQ(std::memcmp(copy.data, q.data, sizeof q.data), 0);
    vector3f assigned;
    assigned = q;
    EXPECT_EQ(std::memcmp(assigned.data, q.data, sizeof q.data), 0);
}

TEST(TreeModel, Sphere) {
    const Tessary::Solids::Sphere<vector3f> empty;
    EXPECT_EQ(empty.radius, 0.0f);
    EXPECT_EQ(empty.squared_radius, 0.0f);
    // The negative radius must keep its sign while its square is 9, and 1e20f squares to infinity,
    // since 1e40 is beyond the float range.
    for (float r : {0.0f, 3.0f, -3.0f, 0.1f, 1e20f}) {
        const Tessary::Solids::Sphere<vector3f> s(vector3f(1, 2, 3), r);
        const float squared = r * r;
        EXPECT_EQ(bits(s.squared_radius), bits(squared)) << r;
        EXPECT_EQ(s.radius, r);
        EXPECT_EQ(s.center[2], 3.0f);
    }
    // Fields in declared order: center, radius, squared_radius.
    const Tessary::Solids::Sphere<vector2f> s;
    EXPECT_LT(offset(s, s.center), offset(s, s.radius));
    EXPECT_LT(offset(s, s.radius), offset(s, s.squared_radius));
}

TEST(TreeModel, OptionsDefaultsAndCopyAssignment) {
    const nclosest::options defaults(7);
    // 2^24 - 1 is 24 one bits, exactly a float's significand, so neither the cast nor the scaling
    // by 2^40 rounds.
    const float expected_radius = std::ldexp(static_cast<float>((1 << 24) - 1), 40);  // 2^64 - 2^40
    EXPECT_EQ(bits(defaults.max_distance), bits(expected_radius));
    // The largest float is 2^128 * (1 - 2^-24). Its root is just under 2^64 * (1 - 2^-25), the
    // midpoint between 2^64 - 2^40 and 2^64, so it rounds down to the former.
    EXPECT_EQ(bits(defaults.max_distance), bits(std::sqrt(std::numeric_limits<float>::max())));
    // Its square is one step below the largest float.
    const float squared = defaults.max_distance * defaults.max_distance;
    // The exact square is 2^128 * (1 - 2^-23 + 2^-48). Floats there are 2^104 apart, so the last
    // term rounds away. The result is finite, so squaring the default radius does not overflow to
    // infinity.
    EXPECT_EQ(squared, std::nextafter(std::numeric_limits<float>::max(), 0.0f));
    EXPECT_EQ(defaults.n, 7u);
    EXPECT_EQ(bits(defaults.epsilon), 0u);
    EXPECT_EQ(defaults.max_leaves, std::numeric_limits<std::uint64_t>::max());

    // Every field gets a value that differs from the one target starts with, so an assignment that
    // skipped a field would show.
    nclosest::options changed(std::numeric_limits<std::uint64_t>::max());
    changed.max_distance = -2.5f;
    changed.epsilon = 0.25f;
    changed.max_leaves = 3;
    nclosest::options target(0);
    nclosest::options& returned = (target = changed);
    EXPECT_EQ(&returned, &target);
    EXPECT_EQ(target.max_distance, -2.5f);
    EXPECT_EQ(target.n, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(target.epsilon, 0.25f);
    EXPECT_EQ(target.max_leaves, 3u);
    const nclosest::options& alias = target;
    target = alias;  // self-assignment keeps everything
    EXPECT_EQ(target.max_leaves, 3u);

    // Fields in declared order: max_distance, n, epsilon, max_leaves.
    EXPECT_LT(offset(defaults, defaults.max_distance), offset(defaults, defaults.n));
    EXPECT_LT(offset(defaults, defaults.n), offset(defaults, defaults.epsilon));
    EXPECT_LT(offset(defaults, defaults.epsilon), offset(defaults, defaults.max_leaves));
}

// Checks only the order of neighbouring fields, which chains into the order of the whole struct.
// Exact offsets are left open, so padding may vary.
TEST(TreeModel, RecordAndNodeFieldOrder) {
    const Quorix::Queries::neighbor<vector3f> r;
    EXPECT_LT(offset(r, r.index), offset(r, r.squared_distance));
    EXPECT_LT(offset(r, r.squared_distance), offset(r, r.point));
    const Quorix::KdTreeNode<vectorNf> node;
    EXPECT_LT(offset(node, node.first_child), offset(node, node.second_child));
    EXPECT_LT(offset(node, node.second_child), offset(node, node.split_dimension));
    EXPECT_LT(offset(node, node.split_dimension), offset(node, node.split_value));
    EXPECT_LT(offset(node, node.split_value), offset(node, node.box));
    EXPECT_LT(offset(node, node.box), offset(node, node.indices));
    EXPECT_LT(offset(node.box, node.box.lower), offset(node.box, node.box.upper));
}

// Compares no contents: the test requires that copying and assigning compile and that assignment
// returns its left operand.
TEST(TreeModel, EmptyAndNclosestAssignment) {
    Quorix::Empty a;
    const Quorix::Empty b(a);
    Quorix::Empty& returned = (a = b);
    EXPECT_EQ(&returned, &a);
    nclosest x;
    const nclosest y;
    nclosest& same = (x = y);
    EXPECT_EQ(&same, &x);
}

TEST(TreeModel, AlignedAllocator) {
    Keelson::aligned_allocator<float, 16> allocator;
    // Four floats fill 16 bytes, so 3, 4 and 5 fall below, on and above one alignment unit. For 0
    // elements a null result would pass too, as 0 % 16 is 0.
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 17u, 1000u}) {
        float* block = allocator.allocate(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << n;
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(i);  // the whole block is usable
        allocator.deallocate(block, n);
    }
    // Absurd sizes: too many elements for size_t, and a count the runtime cannot give.
    const std::size_t absurd[] = {allocator.max_size() + 1, allocator.max_size(), std::size_t{1} << 60};
    // 2^60 floats take 2^62 bytes, which still fits a 64-bit size_t, so that size does not fail by
    // wrapping around. Exceptions derived from std::bad_alloc are accepted too.
    for (std::size_t n : absurd) EXPECT_THROW(static_cast<void>(allocator.allocate(n)), std::bad_alloc) << n;

    // N-D points take their storage from it, also when copied.
    for (std::size_t d : {1u, 2u, 3u, 5u, 16u, 33u}) {
        const vectorNf p(d, 1.0f);
        const vectorNf copy(p);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.data().begin()) % 16, 0u) << d;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.data().begin()) % 16, 0u) << d;
        EXPECT_EQ(copy.size(), d);
    }
    EXPECT_EQ(vectorNf(0).size(), 0u);
    // Equal allocators may free each other's memory, whatever their element types. The extra
    // parentheses keep the comma in the template arguments from splitting the macro's argument.
    EXPECT_TRUE((allocator == Keelson::aligned_allocator<double, 16>()));
}

// Holds no state; it exists to run the test once per point type, with the split policy fixed in
// the test body.
template <class P>
class TreeCopies : public ::testing::Test {};
TYPED_TEST_SUITE(TreeCopies, PointTypes, );  // the empty name generator keeps clang -Wpedantic quiet

// Searches a tree and returns the records with their point addresses made relative
// to the tree's own point array.
template <class Tree>
std::vector<std::pair<std::uint64_t, float>> answers(const Tree& tree,
                                                     const std::vector<typename Tree::point_type>& queries) {
    using P = typename Tree::point_type;
    // Holds indices and distances but no addresses, so the answers of trees with different point
    // arrays can be compared directly.
    std::vector<std::pair<std::uint64_t, float>> out;
    Quorix::TraversalStack<P> stack;
    for (const P& q : queries) {
        neighborhood<P> found;
        nclosest::search_exact(tree, q, nclosest::options(6), found, stack);
        for (const auto& r : found) {
            // A copy whose records still led to its source's array would fail here even with
            // correct distances. EXPECT is required because ASSERT cannot be used in a function
            // that returns a value.
            EXPECT_EQ(r.point, tree.points.data() + r.index) << "a record points outside this tree's array";
            out.emplace_back(r.index, r.squared_distance);
        }
    }
    return out;
}

TYPED_TEST(TreeCopies, CopiesAreDeepAndMovesKeepTheTreeValid) {
    using P = TypeParam;
    using Tree = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
    const std::uint32_t seed = 55;
    const std::vector<P> queries = make_cloud<P>(Shape::clustered, 40, seed + 1, 5);
    Tree original = Quorix::build_tree<Quorix::BalancedSplitPolicy>(make_cloud<P>(Shape::clustered, 700, seed, 5), 4);
    const auto expected = answers(original, queries);
    // Stops here because an empty reference would let trees that find nothing pass every later
    // comparison.
    ASSERT_FALSE(expected.empty());

    // A copy owns its nodes: every link lies inside its own block.
    std::unique_ptr<Tree> copy(new Tree(original));
    const auto& nodes = copy->owned_nodes();
    ASSERT_EQ(nodes.size(), original.owned_nodes().size());
    EXPECT_EQ(copy->header, nodes.data());
    for (const auto& node : nodes) {
        for (const auto* child : {node.first_child, node.second_child}) {
            if (!child) continue;
            // Checks addresses, not just answers: a link left pointing into the original would
            // still give right answers while the original's nodes exist.
            EXPECT_TRUE(child >= nodes.data() && child < nodes.data() + nodes.size()) << "a link into another tree";
        }
    }
    Quorix::check_tree(*copy);

    // The copy survives the original, and a moved tree works where it lands.
    Tree moved(std::move(original));
    EXPECT_EQ(original.header, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(answers(moved, queries), expected);
    // A moved-from tree must still accept an assignment, and the copy must not notice.
    original = Tree();
    EXPECT_EQ(answers(*copy, queries), expected);

    Tree assigned;
    assigned = *copy;  // copy assignment
    // Frees the source's nodes before the search, so any link that assigned still had into them
    // would dangle.
    copy.reset();
    EXPECT_EQ(answers(assigned, queries), expected);
    Tree move_assigned;
    move_assigned = std::move(assigned);
    EXPECT_EQ(answers(move_assigned, queries), expected);
    Quorix::check_tree(move_assigned);
    const Tree& alias = move_assigned;
    // An assignment that cleared its target before reading the source would lose the nodes here,
    // and the next comparison would fail.
    move_assigned = alias;  // self-assignment
    EXPECT_EQ(answers(move_assigned, queries), expected);
}

TEST(TreeCopiesHandBuilt, LinksToNodesTheClientOwnsAreKept) {
    // A client-owned header: a copy of the tree points at the same nodes.
    Quorix::KdTreeNode<vector2f> header;
    header.indices = {1, 0};
    header.box.lower = vector2f(0, 0);
    header.box.upper = vector2f(3, 4);
    Quorix::KdTree<vector2f, Quorix::BalancedSplitPolicy> tree;
    // Set directly instead of through adopt_nodes, so the tree owns no block. The copy has nothing
    // to re-point and must keep this address.
    tree.header = &header;
    tree.points = {vector2f(0, 0), vector2f(3, 4)};
    const auto copy = tree;
    EXPECT_EQ(copy.header, &header);
    EXPECT_EQ(copy.root().position, &header);
    EXPECT_TRUE(copy.owned_nodes().empty());
    Quorix::check_tree(copy);
}

}  // namespace
