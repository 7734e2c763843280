// The four-lane N-D distances against the one-point kernels: each lane must add its
// own point's terms in coordinate order, whatever the values, so that its squared
// distance is distance_squared's bit for bit, and its beyond-the-bound answer is the
// one distance_squared_bounded's early exit gives.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/queries/detail/distance_lanes.hpp>
#include "support/awkward_floats.hpp"
#include "support/oracle.hpp"

namespace {

using Quorix::vectorNf;
using quorix_test::awkward_value;
using quorix_test::bits;

#ifdef QUORIX_SSE2

// Runs `check(query, points, pointers)` on random points of every dimension from 0 to
// 33, a third of the rounds with plain values only, so that NaNs do not hide the sums.
template <class Check>
void for_random_points(Check check) {
    std::mt19937 rng(5);
    for (std::size_t dimension = 0; dimension <= 33; ++dimension) {
        SCOPED_TRACE(::testing::Message() << "dimension " << dimension);
        for (int round = 0; round < 300; ++round) {
            SCOPED_TRACE(::testing::Message() << "round " << round);
            const bool plain = round % 3 == 0;
            auto value = [&] {
                return plain ? std::uniform_real_distribution<float>(-1e3f, 1e3f)(rng) : awkward_value(rng);
            };
            vectorNf query(dimension);
            for (std::size_t k = 0; k < dimension; ++k) query[k] = value();
            std::vector<vectorNf> points(4, vectorNf(dimension));
            for (vectorNf& p : points)
                for (std::size_t k = 0; k < dimension; ++k) p[k] = value();
            const float* const pointers[4] = {points[0].data().begin(), points[1].data().begin(),
                                              points[2].data().begin(), points[3].data().begin()};
            check(query, points, pointers, rng);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(DistanceLanes, EachLaneIsDistanceSquaredBitForBit) {
    for_random_points(
        [](const vectorNf& query, const std::vector<vectorNf>& points, const float* const* pointers, std::mt19937&) {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes,
                         Quorix::Queries::detail::distance_squared_lanes(query.data().begin(), pointers, query.size()));
            for (int lane = 0; lane < 4; ++lane) {
                const float expected = Quorix::distance_squared(query, points[lane]);
                // Which of two NaNs an addition passes on is up to the compiler, which may
                // swap the operands of a scalar addition: a NaN must meet a NaN, of any sign.
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(lanes[lane])) << "lane " << lane << ": " << lanes[lane] << " against NaN";
                    continue;
                }
                ASSERT_EQ(bits(lanes[lane]), bits(expected))
                    << "lane " << lane << ": " << lanes[lane] << " against " << expected;
            }
        });
}

TEST(DistanceLanes, BeyondIsTheEarlyExitsAnswer) {
    for_random_points([](const vectorNf& query, const std::vector<vectorNf>& points, const float* const* pointers,
                         std::mt19937& rng) {
        // Bounds around the points' own distances, where the answer turns, and odd ones.
        std::vector<float> bounds{-1.0f, 0.0f, std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN()};
        for (const vectorNf& p : points) {
            const float s = Quorix::distance_squared(query, p);
            bounds.insert(bounds.end(), {s, std::nextafter(s, 0.0f), s * 0.5f});
        }
        bounds.push_back(std::uniform_real_distribution<float>(0.0f, 1e6f)(rng));
        for (float bound : bounds) {
            const int beyond =
                Quorix::Queries::detail::beyond_lanes(query.data().begin(), pointers, query.size(), bound);
            for (int lane = 0; lane < 4; ++lane)
                ASSERT_EQ((beyond >> lane) & 1,
                          Quorix::distance_squared_bounded(query, points[lane], bound) > bound ? 1 : 0)
                    << "lane " << lane << ", bound " << bound;
        }
    });
}

#else

TEST(DistanceLanes, NotBuiltWithoutSse2) { GTEST_SKIP() << "the four-lane distances need SSE2"; }

#endif

}  // namespace
