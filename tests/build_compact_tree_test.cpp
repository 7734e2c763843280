// The compact form built straight from a cloud must be the one made from the
// leaf-ordered tree of the same cloud and options, byte for byte (its index file's
// bytes hold every array of the form, the policy and the child order), whatever the
// child order, leaf size and thread count; and it refuses what the builder refuses.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/build_compact_tree.hpp>
#include <quorix/compact_tree.hpp>
#include <quorix/index_file.hpp>
#include <quorix/leaf_ordered_tree.hpp>

#include "support/clouds.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::BuildOptions;
using Quorix::ChildOrder;

template <class Tree>
class BuildCompactTree : public ::testing::Test {};
TYPED_TEST_SUITE(BuildCompactTree, AllTrees, );  // the empty name generator keeps clang -Wpedantic quiet

template <class P>
using traits = Quorix::detail::point_traits<P>;

// The floats a point holds past its coordinates.
template <class P>
constexpr std::size_t padding_floats() {
    if constexpr (traits<P>::fixed_dimension)
        return sizeof(P) / sizeof(float) - P::dimension;
    else
        return 0;
}

TYPED_TEST(BuildCompactTree, IsTheLeafOrderedTreesFormByteForByte) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    for (Shape shape : {Shape::uniform, Shape::grid, Shape::duplicates}) {
        // 9000 points are built on several threads and copied into the form on several.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9000}}) {
            for (bool padded : {false, true}) {
                std::vector<P> cloud = make_cloud<P>(shape, size, static_cast<std::uint32_t>(size + 3), 5);
                // Four-float points whose padding is not clear: the form holds only the
                // coordinates, whichever copy of the points it was made from.
                if (padded && padding_floats<P>() == 0) continue;
                if (padded)
                    for (P& p : cloud) traits<P>::coordinates(p)[traits<P>::dimension(p)] = 1.5f;
                for (std::size_t leaf : {1, 8}) {
                    for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
                        for (std::size_t threads : {1, 3}) {
                            SCOPED_TRACE(::testing::Message()
                                         << shape_name(shape) << ", " << size << (padded ? " padded" : "")
                                         << " points, leaf size " << leaf
                                         << (order == ChildOrder::lower_first ? ", lower" : ", upper") << " first, "
                                         << threads << " threads");
                            BuildOptions options;
                            options.max_leaf_size = leaf;
                            options.child_order = order;
                            options.threads = threads;
                            const Quorix::CompactTree<P> expected(
                                Quorix::build_leaf_ordered_tree<Policy>(cloud, options));
                            const Quorix::CompactTree<P> built = Quorix::build_compact_tree<Policy>(cloud, options);
                            ASSERT_EQ(Quorix::index_bytes(built), Quorix::index_bytes(expected));
                            EXPECT_EQ(built.tree_point_count(), cloud.size());
                        }
                    }
                }
            }
        }
    }
}

// Records a caller fills with a cloud's coordinates.
template <class P>
Quorix::detail::prepared_records<P> records_of(const std::vector<P>& cloud, std::size_t threads) {
    Quorix::detail::prepared_records<P> records(cloud.size());
    records.fill(threads, [&cloud](std::size_t i, std::size_t k) { return traits<P>::coordinates(cloud[i])[k]; });
    return records;
}

// Building from records filled by the caller makes the form the points make, whatever
// the points' padding (the records never see it), child order, leaf size and thread
// count; 9000 points are filled in two stretches.
TYPED_TEST(BuildCompactTree, FromPreparedRecordsIsTheFormOfThePoints) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    if constexpr (!Quorix::detail::prepared_records<P>::available_for_type()) {
        GTEST_SKIP() << "N-D points are built from points only";
    } else {
        for (Shape shape : {Shape::uniform, Shape::grid, Shape::duplicates}) {
            for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9000}}) {
                std::vector<P> cloud = make_cloud<P>(shape, size, static_cast<std::uint32_t>(size + 11), 5);
                for (P& p : cloud) traits<P>::coordinates(p)[P::dimension] = -2.5f;
                for (std::size_t leaf : {1, 8}) {
                    for (ChildOrder order : {ChildOrder::lower_first, ChildOrder::upper_first}) {
                        for (std::size_t threads : {1, 3}) {
                            SCOPED_TRACE(::testing::Message()
                                         << shape_name(shape) << ", " << size << " points, leaf size " << leaf
                                         << (order == ChildOrder::lower_first ? ", lower" : ", upper") << " first, "
                                         << threads << " threads");
                            BuildOptions options;
                            options.max_leaf_size = leaf;
                            options.child_order = order;
                            options.threads = threads;
                            const Quorix::CompactTree<P> expected = Quorix::build_compact_tree<Policy>(cloud, options);
                            const Quorix::CompactTree<P> built =
                                Quorix::build_compact_tree<Policy>(records_of(cloud, threads), options);
                            ASSERT_EQ(Quorix::index_bytes(built), Quorix::index_bytes(expected));
                            EXPECT_EQ(built.tree_point_count(), cloud.size());
                        }
                    }
                }
            }
        }
    }
}

// A coordinate that is not finite, on either side of the stretches' border or at the
// ends, fails the fill and is named as the builder names it from points, the first of
// two; records never filled are refused too.
TYPED_TEST(BuildCompactTree, FromPreparedRecordsRefusesWhatThePointsRefuse) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    if constexpr (!Quorix::detail::prepared_records<P>::available_for_type()) {
        GTEST_SKIP() << "N-D points are built from points only";
    } else {
        const std::vector<P> clean = make_cloud<P>(Shape::uniform, 9000, 4, 4);
        struct bad_value {
            std::size_t point, coordinate;
            float value;
        };
        const std::vector<std::vector<bad_value>> cases = {
            {{4499, 1, std::nanf("")}},
            {{4500, 0, INFINITY}, {8999, 1, std::nanf("")}},
            {{0, 1, -INFINITY}},
            {{8999, P::dimension - 1, std::nanf("")}},
            {{7000, 0, INFINITY}, {4499, 1, -INFINITY}},
        };
        for (const auto& bad : cases) {
            std::vector<P> cloud = clean;
            for (const bad_value& b : bad) traits<P>::coordinates(cloud[b.point])[b.coordinate] = b.value;
            SCOPED_TRACE(::testing::Message() << "first bad point " << bad.front().point);
            for (std::size_t threads : {1, 3}) {
                std::string expected;
                try {
                    Quorix::build_compact_tree<Policy>(cloud);
                } catch (const std::invalid_argument& error) {
                    expected = error.what();
                }
                ASSERT_FALSE(expected.empty());
                Quorix::detail::prepared_records<P> records = records_of(cloud, threads);
                EXPECT_FALSE(records.filled());
                try {
                    Quorix::build_compact_tree<Policy>(std::move(records));
                    ADD_FAILURE() << "built records with a coordinate that is not finite";
                } catch (const std::invalid_argument& error) {
                    EXPECT_EQ(std::string(error.what()), expected);
                }
            }
        }
        try {
            Quorix::build_compact_tree<Policy>(Quorix::detail::prepared_records<P>(5));
            ADD_FAILURE() << "built records never filled";
        } catch (const std::invalid_argument& error) {
            ADD_FAILURE() << error.what();
        } catch (const std::logic_error&) {
        }
        BuildOptions options;
        options.max_leaf_size = 0;
        EXPECT_THROW(Quorix::build_compact_tree<Policy>(records_of(clean, 1), options), std::invalid_argument);
    }
}

// The records' box of a range against a scan in order: each corner coordinate is the
// first of the range's values that equal the extreme, so that +0 and -0 come out as the
// scalar loop makes them. Every length up to 21 at every offset meets each tail of the
// grouped loop; the keys are signed zeros and a few small values, most of them tied.
TYPED_TEST(BuildCompactTree, RecordBoxesKeepTheFirstOfEqualExtremes) {
    using P = typename TypeParam::point_type;
    if constexpr (!traits<P>::fixed_dimension) {
        GTEST_SKIP() << "N-D boxes are taken one coordinate at a time";
    } else {
        std::vector<P> cloud(64);
        std::uint32_t state = 7;
        for (P& p : cloud)
            for (std::size_t k = 0; k < P::dimension; ++k) {
                state = state * 1664525u + 1013904223u;
                const float values[] = {0.0f, -0.0f, 0.0f, -0.0f, 1.0f, -1.0f, 0.5f};
                traits<P>::coordinates(p)[k] = values[(state >> 16) % 7];
            }
        auto bits = [](float v) {
            std::uint32_t b;
            std::memcpy(&b, &v, sizeof b);
            return b;
        };
        const Quorix::detail::build_items<P, Quorix::detail::narrow_build_index<P>> records(cloud);
        for (std::size_t lo = 0; lo < 40; ++lo) {
            for (std::size_t hi = lo + 1; hi <= std::min<std::size_t>(lo + 21, cloud.size()); ++hi) {
                const Quorix::BoundingBox<P> box = records.box_of(lo, hi);
                for (std::size_t k = 0; k < P::dimension; ++k) {
                    float lower = traits<P>::coordinates(cloud[lo])[k], upper = lower;
                    for (std::size_t i = lo + 1; i < hi; ++i) {
                        const float v = traits<P>::coordinates(cloud[i])[k];
                        if (v < lower) lower = v;
                        if (v > upper) upper = v;
                    }
                    ASSERT_EQ(bits(traits<P>::coordinates(box.lower)[k]), bits(lower)) << lo << ".." << hi << ", " << k;
                    ASSERT_EQ(bits(traits<P>::coordinates(box.upper)[k]), bits(upper)) << lo << ".." << hi << ", " << k;
                }
            }
        }
    }
}

// A leaf's records put in index order: every length up to past the rank count's limit,
// from shuffled records, against std::sort; the records keep their coordinates.
TYPED_TEST(BuildCompactTree, LeafRecordsAreSortedByIndex) {
    using P = typename TypeParam::point_type;
    using Records = Quorix::detail::build_items<P, Quorix::detail::narrow_build_index<P>>;
    using item = typename Records::item;
    const std::vector<P> cloud = make_cloud<P>(Shape::uniform, 300, 12, 3);
    Records records(cloud);
    std::uint32_t state = 99;
    for (std::size_t n = 1; n <= 70; ++n) {
        const std::size_t lo = (n * 37) % (cloud.size() - n);
        item* const first = records.begin() + lo;
        for (std::size_t i = n; i > 1; --i) {  // a shuffle of the range
            state = state * 1664525u + 1013904223u;
            std::swap(first[i - 1], first[(state >> 8) % i]);
        }
        std::vector<item> expected(first, first + n);
        std::sort(expected.begin(), expected.end(),
                  [](const item& x, const item& y) { return Records::index_of(x) < Records::index_of(y); });
        records.sort_by_index(lo, lo + n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(records.index_at(lo + i), Records::index_of(expected[i])) << n << " records, " << i;
            for (std::size_t k = 0; k < records.dimension(); ++k)
                ASSERT_EQ(records.key_at(lo + i, k), traits<P>::coordinates(cloud[records.index_at(lo + i)])[k]);
        }
    }
}

TYPED_TEST(BuildCompactTree, RefusesWhatTheBuilderRefuses) {
    using P = typename TypeParam::point_type;
    using Policy = typename TypeParam::split_policy;
    std::vector<P> cloud = make_cloud<P>(Shape::uniform, 100, 9, 4);
    traits<P>::coordinates(cloud[41])[1] = std::nanf("");
    EXPECT_THROW(Quorix::build_compact_tree<Policy>(cloud), std::invalid_argument);
    BuildOptions options;
    options.max_leaf_size = 0;
    EXPECT_THROW(Quorix::build_compact_tree<Policy>(make_cloud<P>(Shape::uniform, 10, 9, 4), options),
                 std::invalid_argument);
}

}  // namespace
