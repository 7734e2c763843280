// The approximate search's candidate list kept as a heap against the same list kept
// by plain insertion: the search reads the bound and whether the list is full after
// every point, so both must agree after every offer, and on the records at the end.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/queries/detail/candidate_heap.hpp>
#include <quorix/queries/detail/candidate_list.hpp>
#include "support/oracle.hpp"

namespace {

using Quorix::vector3f;
using Quorix::Queries::neighbor;
using Quorix::Queries::neighborhood;
using Quorix::Queries::detail::candidate_heap;
using Quorix::Queries::detail::candidate_list;
using quorix_test::bits;
using quorix_test::same_records;

TEST(CandidateHeap, HeapKeepsWhatInsertionKeeps) {
    const std::vector<vector3f> points(5000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(11);
    for (std::uint64_t capacity : {64u, 65u, 200u, 1000u}) {
        for (int round = 0; round < 12; ++round) {
            // Few distinct distances, so that ties are everywhere; NaNs in some rounds,
            // early in some (while there is room) and late in others.
            const bool with_nan = round % 3 != 0;
            const float r2 = round % 2 ? 40.0f : std::numeric_limits<float>::max();
            SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", round " << round);
            std::vector<neighbor<vector3f>> plain_storage(capacity), heap_storage(capacity);
            candidate_list<vector3f> plain(plain_storage.data(), capacity, r2);
            candidate_heap<vector3f> heap(heap_storage.data(), capacity, r2, points.data());
            const std::size_t offers = 3 * capacity;
            const std::size_t nan_at = with_nan ? rng() % offers : offers;
            for (std::size_t k = 0; k < offers; ++k) {
                const std::uint64_t i = rng() % points.size();
                const float s = k == nan_at ? nan : static_cast<float>(rng() % 50);
                plain.offer(i, s, points.data() + i);
                heap.offer(i, s, points.data() + i);
                ASSERT_EQ(bits(plain.bound()), bits(heap.bound())) << "offer " << k;
                ASSERT_EQ(plain.full(), heap.full()) << "offer " << k;
            }
            plain.settle();
            heap.settle();
            ASSERT_EQ(plain.size(), heap.size());
            EXPECT_TRUE(
                same_records(neighborhood<vector3f>(plain_storage.begin(), plain_storage.begin() + plain.size()),
                             neighborhood<vector3f>(heap_storage.begin(), heap_storage.begin() + heap.size())));
        }
    }
}

}  // namespace
