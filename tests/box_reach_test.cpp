// The far-subtree test of the exact search against the kernel it stands for: for any
// box and bound, box_reach answers box_distance_squared_bounded(box, query, r2) > r2,
// whatever the values (inverted boxes, signed zeros, infinities, NaNs in any
// coordinate or in the unused floats) and also when the box lies exactly at the bound.
#include <cstddef>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <quorix/kernels.hpp>
#include <quorix/queries/detail/box_reach.hpp>

#include "support/awkward_floats.hpp"

namespace {

using Quorix::BoundingBox;
using Quorix::vector4f;
using Quorix::Queries::detail::box_reach;
using quorix_test::awkward_value;

template <class P>
class BoxReach : public ::testing::Test {};
using FourFloatPoints = ::testing::Types<vector4f<2>, vector4f<3>>;
TYPED_TEST_SUITE(BoxReach, FourFloatPoints, );

TYPED_TEST(BoxReach, AnswersAsTheKernelDoes) {
    using P = TypeParam;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> plain(-4.0f, 4.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int round = 0; round < 200000; ++round) {
        // A third of the rounds with plain, well-ordered boxes, so that NaNs and
        // inverted boxes do not hide the ordinary sums.
        const bool ordinary = round % 3 == 0;
        auto value = [&] { return ordinary ? plain(rng) : awkward_value(rng); };
        P query;
        BoundingBox<P> box;
        for (std::size_t k = 0; k < 4; ++k) {
            query[k] = value();
            box.lower[k] = value();
            box.upper[k] = value();
            if (ordinary && box.lower[k] > box.upper[k]) std::swap(box.lower[k], box.upper[k]);
        }
        // The unused floats hold anything, NaN included.
        if (round % 2 == 0) query[3] = box.lower[3] = box.upper[3] = nan;
        const float exact = Quorix::box_distance_squared_bounded(box, query, 0.0f);
        const float bounds[] = {
            exact, value(), std::numeric_limits<float>::max(), 0.0f, std::numeric_limits<float>::infinity(), nan};
        const box_reach<P> reach(query);
        for (const float r2 : bounds) {
            const bool expected = Quorix::box_distance_squared_bounded(box, query, r2) > r2;
            ASSERT_EQ(reach.beyond(box, r2), expected)
                << "round " << round << ", query " << query[0] << ' ' << query[1] << ' ' << query[2] << ", box ["
                << box.lower[0] << ' ' << box.lower[1] << ' ' << box.lower[2] << "] - [" << box.upper[0] << ' '
                << box.upper[1] << ' ' << box.upper[2] << "], bound " << r2;
        }
    }
}

}  // namespace
