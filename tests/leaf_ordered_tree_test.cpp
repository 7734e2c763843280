// Leaf-ordered trees: build_tree's tree with the points renumbered in the order of the
// leaves. The shape must be build_tree's node for node, every leaf one ascending range
// of the new numbers, and every query, mapped back through source_index, must give
// build_tree's records bit for bit and in the same order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/batch_inside_volume.hpp>
#include <quorix/queries/batch_nclosest.hpp>

#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/same_shape.hpp"
#include "support/sphere_oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::BuildOptions;
using Quorix::ChildOrder;
using Quorix::LeafOrderedTree;
using Quorix::TraversalStack;
using Quorix::vectorNf;
using Quorix::Queries::batch_inside_volume;
using Quorix::Queries::batch_nclosest;
using Quorix::Queries::inside_volume;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

// Lets the tests ask whether a point type has a fixed dimension and write single coordinates
// without naming the type.
template <class P>
using traits = Quorix::detail::point_traits<P>;

// Derives the leaf-ordered type from a plain tree's point type and split policy, so a typed test
// needs only the plain tree as its parameter.
template <class Tree>
using OrderedOf = LeafOrderedTree<typename Tree::point_type, typename Tree::split_policy>;

// Compares bytes rather than values, so 0.0 and -0.0 count as different and a NaN matches a NaN of
// the same bits.
template <class P>
bool same_bits(const P& a, const P& b) {
    // The branch must be chosen at compile time: data is an array member in fixed-dimension points
    // but a function in vectorNf, where the memcmp line would not compile.
    if constexpr (traits<P>::fixed_dimension)
        return std::memcmp(a.data, b.data, sizeof a.data) == 0;  // the padding too
    else
        return same_corner(a, b);
}

// Sets only these two options and leaves the rest at their defaults. The leaf size is passed on
// unchecked, which the refusal test relies on to hand a builder 0.
BuildOptions options_with(std::size_t leaf, ChildOrder order) {
    BuildOptions options;
    options.max_leaf_size = leaf;
    options.child_order = order;
    return options;
}

// The leaf-ordered tree and build_tree's tree of the same cloud and options.
template <class Tree>
struct TreePair {
    // mapped_back gives out addresses into this tree's points, so a pair must outlive the records
    // mapped through it.
    Tree plain;
    OrderedOf<Tree> ordered;
};

template <class Tree>
TreePair<Tree> build_both(const std::vector<typename Tree::point_type>& cloud, const BuildOptions& options) {
    using Policy = typename Tree::split_policy;
    // Both builders get the same const cloud, so neither can consume or change it before the other
    // has read it.
    return {Quorix::build_tree<Policy>(cloud, options), Quorix::build_leaf_ordered_tree<Policy>(cloud, options)};
}

// What the plain tree's records must look like once the leaf-ordered tree's are mapped
// back: the caller's index, the same squared distance, and a point address that lay
// at the record's own position in the leaf-ordered array (null where it did not).
template <class Tree>
neighborhood<typename Tree::point_type> mapped_back(const neighborhood<typename Tree::point_type>& found,
                                                    const TreePair<Tree>& trees) {
    neighborhood<typename Tree::point_type> mapped;
    for (const auto& record : found) {
        // The record's index is a leaf-ordered position, and source_index turns it into the
        // caller's number: if source_index[4] is 17, a record with index 4 becomes one with index
        // 17.
        const std::uint64_t caller = trees.ordered.source_index[record.index];
        // Checked before the translation. The mapped record gets its address from the plain tree,
        // so a pointer that disagreed with its index would otherwise go unnoticed.
        const bool own_position = record.point == &trees.ordered.tree.points[record.index];
        mapped.push_back({caller, record.squared_distance, own_position ? &trees.plain.points[caller] : nullptr});
    }
    // The records are not sorted, so comparing them with the plain tree's also tests the order in
    // which they were found.
    return mapped;
}

template <class Case>
class LeafOrdered : public ::testing::Test {};
TYPED_TEST_SUITE(LeafOrdered, AllTrees, );

TYPED_TEST(LeafOrdered, IsThePlainTreeWithItsPointsNumberedLeafByLeaf) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    // True for points whose dimension is chosen at run time; only they are worth running through
    // several dimensions.
    const bool nd = !traits<P>::fixed_dimension;
    for (Shape shape : {Shape::uniform, Shape::clustered, Shape::grid, Shape::duplicates}) {
        for (std::size_t dimension : nd ? std::vector<std::size_t>{0, 3, 17} : std::vector<std::size_t>{0}) {
            // Covers the empty cloud, a single point, one point more than the larger leaf size of
            // 5, and a cloud that needs many leaves.
            for (std::size_t size : {0, 1, 6, 1500}) {
                for (std::size_t leaf : {1, 5}) {
                    for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
                        // Size 6, dimension 3 and leaf size 5 give 78 + 15 + 5 = 98. The child
                        // order is left out, so both orders are tested on the same cloud.
                        const std::uint32_t seed = static_cast<std::uint32_t>(size * 13 + dimension * 5 + leaf);
                        SCOPED_TRACE(::testing::Message() << shape_name(shape) << ", " << size << " points, dimension "
                                                          << dimension << ", leaf size " << leaf
                                                          << (order == ChildOrder::lower_first ? ", lower" : ", upper")
                                                          << " first, seed " << seed);
                        const std::vector<P> cloud = make_cloud<P>(shape, size, seed, dimension);
                        const TreePair<Tree> trees = build_both<Tree>(cloud, options_with(leaf, order));
                        const Tree& ordered = trees.ordered.tree;
                        const std::vector<std::uint64_t>& source = trees.ordered.source_index;
                        ASSERT_NO_THROW(Quorix::check_tree(ordered));
                        // Point numbers are ignored here because they are meant to differ; the
                        // walk below compares them through source_index. The walk also uses one
                        // node number for both trees, so it must not start unless the shapes
                        // agree.
                        ASSERT_TRUE(same_shape(trees.plain, ordered, Indices::ignored));

                        // Leaf after leaf, one ascending range each, continuing where the
                        // last ended; each entry maps to the plain tree's entry.
                        ASSERT_EQ(source.size(), size);
                        // Runs on across leaves and is never reset. If the first leaf holds 3
                        // entries, the second must start at number 3, and source[3] must be the
                        // first entry of the same leaf in the plain tree.
                        std::uint64_t next = 0;
                        for (std::size_t i = 0; i < ordered.owned_nodes().size(); ++i) {
                            const auto& node = ordered.owned_nodes()[i];
                            // A non-zero first_child marks an inner node; only leaves take part in
                            // the numbering.
                            if (node.first_child) continue;
                            const auto& plain_indices = trees.plain.owned_nodes()[i].indices;
                            for (std::size_t j = 0; j < node.indices.size(); ++j, ++next) {
                                ASSERT_EQ(node.indices[j], next) << "node " << i << ", entry " << j;
                                ASSERT_EQ(source[next], plain_indices[j]) << "node " << i << ", entry " << j;
                            }
                        }
                        // Together with the checks in the walk, this shows that the leaves use
                        // each number from 0 to size - 1 exactly once. For an empty cloud, next
                        // stays 0.
                        ASSERT_EQ(next, size);

                        // With size entries, each below size and none repeated, source_index is a
                        // permutation of the caller's points. The range is asserted first because
                        // the entry is then used as a subscript.
                        std::vector<char> named(size, 0);
                        for (std::uint64_t s : source) {
                            ASSERT_LT(s, size);
                            ASSERT_FALSE(named[s]) << "caller point " << s << " appears twice";
                            named[s] = 1;
                        }
                        // The numbering alone does not show that the points moved with it, so each
                        // stored point is compared with the caller's point it claims to be.
                        ASSERT_EQ(ordered.points.size(), size);
                        for (std::size_t k = 0; k < size; ++k)
                            ASSERT_TRUE(same_bits(ordered.points[k], cloud[source[k]])) << "point " << k;
                    }
                }
            }
        }
    }
}

// Four-float points carry padding floats past their coordinates; the tree keeps each
// point as the caller gave it, padding included, whether all, some or none of the
// padding is set (-0.0 among the set values: zero, but not zero bits).
TYPED_TEST(LeafOrdered, KeepsEveryPointsPaddingAsGiven) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    // For points of run-time dimension the body is empty and the test passes without checking
    // anything.
    if constexpr (traits<P>::fixed_dimension) {
        // Counts all floats in the point, padding included. Where this equals P::dimension, the
        // loop that sets padding writes nothing.
        constexpr std::size_t floats = sizeof(P) / sizeof(float);
        // 0 leaves the padding as make_cloud made it, 1 sets it on all points, and 997 on four of
        // the 3000: points 0 and 1994 get 2.5, points 997 and 2991 get -0.0.
        for (std::size_t every : {0, 1, 997}) {
            for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
                SCOPED_TRACE(::testing::Message()
                             << "padding set on every " << every << "th point"
                             << (order == ChildOrder::lower_first ? ", lower" : ", upper") << " first");
                // Points with equal coordinates can be told apart only by their padding, so a
                // mix-up between duplicates would show here.
                std::vector<P> cloud = make_cloud<P>(Shape::duplicates, 3000, 31);
                // Without this guard a step of 0 would keep i at 0 and the loop would never end.
                if (every != 0)
                    for (std::size_t i = 0; i < cloud.size(); i += every)
                        for (std::size_t k = P::dimension; k < floats; ++k) cloud[i][k] = i % 2 ? -0.0f : 2.5f;
                const TreePair<Tree> trees = build_both<Tree>(cloud, options_with(4, order));
                ASSERT_TRUE(same_shape(trees.plain, trees.ordered.tree, Indices::ignored));
                for (std::size_t k = 0; k < cloud.size(); ++k)
                    ASSERT_TRUE(same_bits(trees.ordered.tree.points[k], cloud[trees.ordered.source_index[k]]))
                        << "point " << k;
            }
        }
    }
}

// Clouds for the queries: random, and full of ties and duplicates.
struct QueryCase {
    Shape shape;
    std::size_t size;
    // Used for both the cloud and its queries, and printed in the trace so that a failing case can
    // be repeated.
    std::uint32_t seed;
};
const QueryCase query_cases[] = {
    {Shape::uniform, 3000, 11},
    {Shape::grid, 2000, 12},
    {Shape::duplicates, 700, 13},
};
constexpr std::size_t nd_dimension = 5;

TYPED_TEST(LeafOrdered, NearestSearchesMappedBackGiveThePlainTreesRecords) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    struct Settings {
        const char* what;
        std::uint64_t n;
        float max_distance, epsilon;
        std::uint64_t max_leaves;
    };
    // Read from a default-made options object, so the unlimited settings keep the library's own
    // default distance.
    const float unlimited = nclosest::options(1).max_distance;
    // Stands for no limit on the leaves visited; it is also the value compared below to decide
    // whether a setting is exact.
    const std::uint64_t no_budget = std::numeric_limits<std::uint64_t>::max();
    const Settings settings[] = {
        {"n 1", 1, unlimited, 0.0f, no_budget},
        {"n 8", 8, unlimited, 0.0f, no_budget},
        {"n 40 within a radius", 40, 9.0f, 0.0f, no_budget},
        {"n 8, epsilon 0.5", 8, unlimited, 0.5f, no_budget},
        {"n 8, two leaves", 8, unlimited, 0.0f, 2},
    };
    for (const QueryCase& c : query_cases) {
        for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
            SCOPED_TRACE(::testing::Message()
                         << shape_name(c.shape) << ", seed " << c.seed
                         << (order == ChildOrder::lower_first ? ", lower" : ", upper") << " first");
            const std::vector<P> cloud = make_cloud<P>(c.shape, c.size, c.seed, nd_dimension);
            const TreePair<Tree> trees = build_both<Tree>(cloud, options_with(8, order));
            const std::vector<P> queries = make_queries(cloud, c.shape, 60, c.seed, nd_dimension);
            // One stack serves all the exact searches on both trees, so the test also covers reuse
            // after earlier searches.
            TraversalStack<P> stack;
            for (const Settings& s : settings) {
                nclosest::options options(s.n);
                options.max_distance = s.max_distance;
                options.epsilon = s.epsilon;
                options.max_leaves = s.max_leaves;
                for (std::size_t q = 0; q < queries.size(); ++q) {
                    SCOPED_TRACE(::testing::Message() << s.what << ", query " << q);
                    // True for the first three settings. Those run through both search functions;
                    // the two with an epsilon or a leaf budget run only through search_approx.
                    const bool exact = s.epsilon == 0.0f && s.max_leaves == no_budget;
                    if (exact) {
                        neighborhood<P> plain, ordered;
                        nclosest::search_exact(trees.plain, queries[q], options, plain, stack);
                        nclosest::search_exact(trees.ordered.tree, queries[q], options, ordered, stack);
                        ASSERT_TRUE(same_records(plain, mapped_back(ordered, trees)));
                    }
                    neighborhood<P> plain, ordered;
                    // Cut-short searches must agree too: two leaves of budget give the same
                    // records only if both trees visit the same leaves in the same order.
                    nclosest::search_approx(trees.plain, queries[q], options, plain);
                    nclosest::search_approx(trees.ordered.tree, queries[q], options, ordered);
                    ASSERT_TRUE(same_records(plain, mapped_back(ordered, trees)));
                }
            }
        }
    }
}

TYPED_TEST(LeafOrdered, BatchesOfALeafOrderedTreeAnswerInTheCallersIndices) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    // Tests construction from an rvalue in particular, since a class that only referred to its
    // tree might accept named trees and still reject temporaries.
    static_assert(std::is_constructible<batch_nclosest<Tree>, OrderedOf<Tree>&&>::value,
                  "a batch keeps its own compact tree: a temporary will do");
    for (const QueryCase& c : query_cases) {
        SCOPED_TRACE(::testing::Message() << shape_name(c.shape) << ", seed " << c.seed);
        const std::vector<P> cloud = make_cloud<P>(c.shape, c.size, c.seed, nd_dimension);
        const TreePair<Tree> trees = build_both<Tree>(cloud, options_with(8, ChildOrder::lower_first));
        const std::vector<P> queries = make_queries(cloud, c.shape, 80, c.seed, nd_dimension);
        // The second batch gets the whole leaf-ordered tree, source_index included, not just its
        // inner tree. Its answers are therefore compared directly, without mapped_back.
        const batch_nclosest<Tree> plain(trees.plain), ordered(trees.ordered);
        const nclosest::options options(8);
        for (const bool exact : {true, false}) {
            SCOPED_TRACE(exact ? "exact" : "approximate");
            const auto expected = exact ? plain.search_exact(queries, options) : plain.search_approx(queries, options);
            const auto actual =
                exact ? ordered.search_exact(queries, options) : ordered.search_approx(queries, options);
            EXPECT_EQ(expected.counts, actual.counts);
            EXPECT_EQ(expected.indices, actual.indices);
            EXPECT_EQ(expected.filler_index, actual.filler_index);
            // Must hold before the loop, which subscripts both arrays up to the expected size.
            ASSERT_EQ(expected.squared_distances.size(), actual.squared_distances.size());
            for (std::size_t i = 0; i < expected.squared_distances.size(); ++i)
                ASSERT_EQ(bits(expected.squared_distances[i]), bits(actual.squared_distances[i])) << "slot " << i;
        }
    }
}

template <class Case>
class LeafOrderedVolume : public ::testing::Test {};
TYPED_TEST_SUITE(LeafOrderedVolume, SphereTrees, );

TYPED_TEST(LeafOrderedVolume, SphereSearchesMappedBackGiveThePlainTreesRecords) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    static_assert(std::is_constructible<batch_inside_volume<Tree>, OrderedOf<Tree>&&>::value,
                  "a batch keeps its own compact tree: a temporary will do");
    for (const QueryCase& c : query_cases) {
        for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
            SCOPED_TRACE(::testing::Message()
                         << shape_name(c.shape) << ", seed " << c.seed
                         << (order == ChildOrder::lower_first ? ", lower" : ", upper") << " first");
            const std::vector<P> cloud = make_cloud<P>(c.shape, c.size, c.seed, nd_dimension);
            const TreePair<Tree> trees = build_both<Tree>(cloud, options_with(8, order));
            const std::vector<P> centres = make_queries(cloud, c.shape, 12, c.seed, nd_dimension);
            // The handle gets only the inner tree, which knows nothing of source_index, so its
            // records come in leaf-ordered numbers and need mapped_back. The batches below take
            // the whole leaf-ordered tree instead.
            inside_volume<Tree> plain_handle(trees.plain), ordered_handle(trees.ordered.tree);
            // Collects each sphere searched singly, so that the batches after the loops answer the
            // same set in one call.
            std::vector<Tessary::Solids::Sphere<P>> spheres;
            for (const P& centre : centres) {
                for (const float r2 : interesting_squared_radii(cloud, centre)) {
                    // The size is read before the push_back, so the number printed is the position
                    // this sphere is about to take.
                    SCOPED_TRACE(::testing::Message() << "sphere " << spheres.size() << ", squared radius " << r2);
                    spheres.push_back(sphere_with_squared_radius(centre, r2));
                    neighborhood<P> plain, ordered;
                    plain_handle.search(spheres.back(), plain);
                    ordered_handle.search(spheres.back(), ordered);
                    ASSERT_TRUE(same_records(plain, mapped_back(ordered, trees)));
                }
            }
            const auto expected = batch_inside_volume<Tree>(trees.plain).search(spheres);
            const auto actual = batch_inside_volume<Tree>(trees.ordered).search(spheres);
            EXPECT_EQ(expected.offsets, actual.offsets);
            EXPECT_EQ(expected.indices, actual.indices);
        }
    }
}

TEST(LeafOrderedTreeNd, EachPointGetsStorageOfItsOwnAllocatedAfresh) {
    // Moving the caller's points would keep their storage where the caller allocated
    // it, scattered in the cloud's order: each point must be copied in leaf order.
    std::vector<vectorNf> cloud = make_cloud<vectorNf>(Shape::uniform, 500, 7, 16);
    // Taken before the move below, after which cloud can no longer be relied on for the expected
    // values.
    const std::vector<vectorNf> copy = cloud;
    std::set<const float*> caller_storage;
    // Addresses are gathered from cloud itself, not from the copy, because cloud's storage is what
    // the builder is offered. They are only compared later, never read through.
    for (const vectorNf& p : cloud) caller_storage.insert(p.data().begin());
    const auto ordered = Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(std::move(cloud));
    for (std::size_t k = 0; k < ordered.tree.points.size(); ++k) {
        const vectorNf& p = ordered.tree.points[k];
        EXPECT_EQ(caller_storage.count(p.data().begin()), 0u) << "point " << k << " kept the caller's storage";
        EXPECT_TRUE(same_bits(p, copy[ordered.source_index[k]])) << "point " << k;
    }
}

TYPED_TEST(LeafOrdered, RefusesWhatBuildTreeRefuses) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    std::vector<P> cloud = make_cloud<P>(Shape::uniform, 40, 3, 3);
    // Two bad points are planted so that the message must name the first in the caller's order, 17
    // and not 30, and by the caller's number rather than a leaf-ordered one.
    traits<P>::coordinates(cloud[17])[1] = std::numeric_limits<float>::quiet_NaN();
    traits<P>::coordinates(cloud[30])[0] = std::numeric_limits<float>::infinity();
    try {
        Quorix::build_leaf_ordered_tree<Policy>(cloud);
        // Reached only if nothing was thrown. An exception of another type leaves the test body,
        // and GoogleTest reports that as a failure as well.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The space after 17 keeps a longer number that begins with 17 from matching.
        EXPECT_NE(std::string(e.what()).find("point 17 "), std::string::npos) << e.what();
    }
    // The cloud is empty, so only the leaf size of 0 can be the reason for the refusal: options
    // must be checked even when there is nothing to build.
    EXPECT_THROW(Quorix::build_leaf_ordered_tree<Policy>(std::vector<P>(), options_with(0, ChildOrder::lower_first)),
                 std::invalid_argument);
}

}  // namespace
