// The builder on several threads: whatever the thread count, the tree must be the one
// built on one thread, node for node and bit for bit (leaf-ordered trees too); bad
// input is named as on one thread; and an exception on any thread reaches the caller
// with nothing leaked. Runs under ThreadSanitizer in CI.
#include "support/failing_allocation.hpp"  // first: it compiles the aligned layer with its hooks

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/build_compact_tree.hpp>
#include <quorix/build_tree.hpp>
#include <quorix/check_tree.hpp>
#include <quorix/compact_tree.hpp>
#include <quorix/index_file.hpp>
#include <quorix/leaf_ordered_tree.hpp>

#include "support/clouds.hpp"
#include "support/same_shape.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::BuildOptions;
using Quorix::ChildOrder;
using Quorix::vector3f;
using Quorix::vectorNf;

template <class P>
using traits = Quorix::detail::point_traits<P>;

const std::size_t thread_counts[] = {1, 2, 3, 4, 8};

BuildOptions options_with(std::size_t leaf, ChildOrder order, std::size_t threads) {
    BuildOptions options;
    options.max_leaf_size = leaf;
    options.child_order = order;
    options.threads = threads;
    return options;
}

// The tree of build_tree, built by the parallel builder with subtrees as small as one
// point, so that small clouds are shared out as finely as large ones.
template <class Tree>
Tree build_finely_shared(const std::vector<typename Tree::point_type>& cloud, const BuildOptions& options) {
    Tree tree;
    tree.adopt_nodes(Quorix::detail::build_node_block<typename Tree::split_policy>(cloud, options, 1));
    tree.points = cloud;
    return tree;
}

template <class Case>
class ParallelBuild : public ::testing::Test {};
TYPED_TEST_SUITE(ParallelBuild, AllTrees, );

TYPED_TEST(ParallelBuild, SmallCloudsSharedOutFinelyGiveTheSerialTree) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    struct Case {
        Shape shape;
        std::size_t size, dimension;
    };
    const Case cases[] = {
        {Shape::uniform, 0, 3},       {Shape::uniform, 1, 3},    {Shape::uniform, 2, 3},
        {Shape::clustered, 7, 3},     {Shape::uniform, 1500, 3}, {Shape::grid, 1500, 3},
        {Shape::duplicates, 1500, 3}, {Shape::uniform, 300, 0},  // N-D points without coordinates: one leaf
    };
    for (const Case& c : cases) {
        if (c.dimension == 0 && traits<P>::fixed_dimension) continue;
        const std::vector<P> cloud = make_cloud<P>(c.shape, c.size, static_cast<std::uint32_t>(c.size), c.dimension);
        for (std::size_t leaf : {1, 5}) {
            for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
                const Tree serial = Quorix::build_tree<Policy>(cloud, leaf, order);
                for (std::size_t threads : thread_counts) {
                    SCOPED_TRACE(::testing::Message()
                                 << shape_name(c.shape) << ", " << c.size << " points, dimension " << c.dimension
                                 << ", leaf size " << leaf << (order == ChildOrder::lower_first ? ", lower" : ", upper")
                                 << " first, " << threads << " threads");
                    const Tree parallel = build_finely_shared<Tree>(cloud, options_with(leaf, order, threads));
                    ASSERT_TRUE(same_shape(serial, parallel));
                }
            }
        }
    }
}

// The builder's records hold 32-bit indices where every index fits and 64-bit ones
// otherwise; both must reorder the records alike, ties included, so the tree cannot
// depend on which the cloud's size picked. Large enough for the bracketed median.
TYPED_TEST(ParallelBuild, NarrowAndWideRecordIndicesGiveTheSameTree) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    for (Shape shape : {Shape::uniform, Shape::grid, Shape::duplicates}) {
        const std::vector<P> cloud = make_cloud<P>(shape, 9000, 31, 3);
        for (std::size_t leaf : {1, 8}) {
            for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
                for (std::size_t threads : {1, 3}) {
                    SCOPED_TRACE(::testing::Message() << shape_name(shape) << ", leaf size " << leaf
                                                      << (order == ChildOrder::lower_first ? ", lower" : ", upper")
                                                      << " first, " << threads << " threads");
                    const BuildOptions options = options_with(leaf, order, threads);
                    Tree narrow, wide;
                    narrow.adopt_nodes(Quorix::detail::build_node_block<Policy>(cloud, options, 1));
                    wide.adopt_nodes(Quorix::detail::build_node_block_with<Policy, std::uint64_t>(cloud, options, 1));
                    narrow.points = wide.points = cloud;
                    ASSERT_TRUE(same_shape(narrow, wide));
                }
            }
        }
    }
}

TYPED_TEST(ParallelBuild, LargeCloudsGiveTheSerialTreeAndLeafOrder) {
    // Large enough that the public entries share out the checks, the copies and the
    // subtrees.
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    for (Shape shape : {Shape::uniform, Shape::duplicates}) {
        const std::vector<P> cloud = make_cloud<P>(shape, 20000, 77, 4);
        const Tree serial = Quorix::build_tree<Policy>(cloud, 8);
        const auto serial_ordered =
            Quorix::build_leaf_ordered_tree<Policy>(cloud, options_with(8, ChildOrder::lower_first, 1));
        for (std::size_t threads : {2, 3}) {
            SCOPED_TRACE(::testing::Message() << shape_name(shape) << ", " << threads << " threads");
            const BuildOptions options = options_with(8, ChildOrder::lower_first, threads);
            ASSERT_TRUE(same_shape(serial, Quorix::build_tree<Policy>(cloud, options)));

            const auto ordered = Quorix::build_leaf_ordered_tree<Policy>(cloud, options);
            ASSERT_TRUE(same_shape(serial_ordered.tree, ordered.tree));
            ASSERT_EQ(serial_ordered.source_index, ordered.source_index);
            for (std::size_t k = 0; k < cloud.size(); ++k)
                ASSERT_TRUE(same_corner(serial_ordered.tree.points[k], ordered.tree.points[k])) << "point " << k;
            ASSERT_NO_THROW(Quorix::check_tree(ordered.tree));
            // Its compact form, made on as many threads: the same bytes.
            ASSERT_EQ(Quorix::index_bytes(Quorix::CompactTree<P>(serial_ordered)),
                      Quorix::index_bytes(Quorix::CompactTree<P>(ordered, threads)));
        }
    }
}

TEST(ParallelBuildInput, TheFirstOffendingPointIsNamedWhereverItLies) {
    // The check is shared out in stretches: a fault in a later stretch must not hide
    // an earlier one. Four-float points are checked as the records are copied, by
    // every builder.
    struct Case {
        const char* what;
        std::size_t point;
    };
    const Case cases[] = {{"the first point", 0},
                          {"the end of a stretch", 4999},
                          {"the start of a stretch", 5000},
                          {"the middle", 13001},
                          {"the last point", 19999}};
    using Policy = Quorix::BalancedSplitPolicy;
    using build = void (*)(const std::vector<vector3f>&, const BuildOptions&);
    const std::pair<const char*, build> builders[] = {
        {"build_tree", [](const std::vector<vector3f>& cloud,
                          const BuildOptions& options) { Quorix::build_tree<Policy>(cloud, options); }},
        {"build_leaf_ordered_tree",
         [](const std::vector<vector3f>& cloud, const BuildOptions& options) {
             Quorix::build_leaf_ordered_tree<Policy>(cloud, options);
         }},
        {"build_compact_tree", [](const std::vector<vector3f>& cloud,
                                  const BuildOptions& options) { Quorix::build_compact_tree<Policy>(cloud, options); }},
    };
    for (const auto& [name, builder] : builders) {
        for (std::size_t threads : {1, 2, 4}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << name << ", " << c.what << ", " << threads << " threads");
                std::vector<vector3f> cloud = make_cloud<vector3f>(Shape::uniform, 20000, 5);
                cloud[c.point][2] = std::numeric_limits<float>::infinity();
                for (std::size_t later = c.point + 1; later < cloud.size(); later += 3001)
                    cloud[later][0] = std::nanf("");
                try {
                    builder(cloud, options_with(8, ChildOrder::lower_first, threads));
                    ADD_FAILURE() << "no exception";
                } catch (const std::invalid_argument& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "build_tree: point " + std::to_string(c.point) + " has a non-finite coordinate 2 (inf)");
                }
            }
        }
    }
    std::vector<vectorNf> cloud = make_cloud<vectorNf>(Shape::uniform, 20000, 5, 6);
    cloud[15000] = vectorNf(5, 1.0f);
    cloud[17000] = vectorNf(7, 1.0f);
    try {
        Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(cloud,
                                                                     options_with(8, ChildOrder::lower_first, 4));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("point 15000 has 5 coordinates"), std::string::npos) << e.what();
    }
}

// ---- Failures. ----

TEST(ParallelBuildFailure, AnExceptionOnAWorkerReachesTheCallerAfterEveryTaskHasEnded) {
    // Each task waits until all four have started, so each runs on a thread of its own;
    // the first to find itself off the caller's thread throws.
    struct task_failure {};
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> started{0}, ended{0};
    std::atomic<bool> claimed{false};
    try {
        Quorix::detail::run_parallel_tasks(4, 4, [&](std::size_t) {
            ++started;
            while (started.load() < 4) std::this_thread::yield();
            if (std::this_thread::get_id() != caller && !claimed.exchange(true)) throw task_failure{};
            ++ended;
        });
        ADD_FAILURE() << "no exception";
    } catch (const task_failure&) {
        EXPECT_EQ(ended.load(), 3) << "every other task ran to its end before the exception came out";
    }
    EXPECT_EQ(started.load(), 4);
}

using failing_allocation::fail_each_allocation;
// Allocations a round may make before one call gets through.
constexpr long max_failing_rounds = 20000;

template <class P>
class ParallelBuildFailure : public ::testing::Test {};
using FailurePoints = ::testing::Types<vector3f, vectorNf>;
TYPED_TEST_SUITE(ParallelBuildFailure, FailurePoints, );

TYPED_TEST(ParallelBuildFailure, OutOfMemoryOnAnyThreadReachesTheCallerAndLeaksNothing) {
    using P = TypeParam;
    using Tree = Quorix::KdTree<P, Quorix::ApproximateBalancedSplitPolicy>;
    const std::vector<P> cloud = make_cloud<P>(Shape::grid, 120, 9, 2);
    const Tree serial = Quorix::build_tree<Quorix::ApproximateBalancedSplitPolicy>(cloud, 4);
    for (std::size_t threads : {2, 4}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const BuildOptions options = options_with(4, ChildOrder::lower_first, threads);
        fail_each_allocation([&] { return build_finely_shared<Tree>(cloud, options); },
                             [&](const Tree& tree) { EXPECT_TRUE(same_shape(serial, tree)); }, max_failing_rounds);
    }
}

TEST(ParallelBuildFailure, LeafOrderedBuildOfALargeCloudLeaksNothing) {
    // Large enough that the public entry shares out the check, the copies and the subtrees.
    const std::vector<vector3f> cloud = make_cloud<vector3f>(Shape::uniform, 9000, 21);
    const BuildOptions options = options_with(512, ChildOrder::lower_first, 2);
    const auto serial = Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(cloud, options);
    fail_each_allocation([&] { return Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(cloud, options); },
                         [&](const auto& ordered) {
                             EXPECT_TRUE(same_shape(serial.tree, ordered.tree));
                             EXPECT_EQ(serial.source_index, ordered.source_index);
                         },
                         max_failing_rounds);
}

}  // namespace
