// The k-best lists' two ways of keeping records against each other: the heap (for long
// lists) must keep what plain insertion keeps, record for record, and move its bound
// at the same moments, since the searches read the bound and whether the list is full
// after every point. Both bound rules, both storages; the neighborhood storage also
// with records of an earlier call in front.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/queries/detail/k_best_heap.hpp>
#include <quorix/queries/detail/k_best_list.hpp>
#include <quorix/queries/detail/record_storage.hpp>
#include "support/oracle.hpp"

namespace {

using Quorix::vector3f;
using Quorix::Queries::neighbor;
using Quorix::Queries::neighborhood;
using Quorix::Queries::detail::array_storage;
using Quorix::Queries::detail::bound_rule;
using Quorix::Queries::detail::k_best_heap;
using Quorix::Queries::detail::k_best_list;
using Quorix::Queries::detail::neighborhood_storage;
using quorix_test::bits;
using quorix_test::same_records;

// Offers the same candidates to a list and a heap, made by make(list or heap type),
// and checks them after every offer and at the end; `records_of(list)` gives the
// records each holds once settled.
template <bound_rule Rule, class Storage, class Make, class RecordsOf>
void expect_heap_keeps_what_insertion_keeps(Make make, RecordsOf records_of) {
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
            auto plain_state = make(capacity);
            auto heap_state = make(capacity);
            k_best_list<Storage, Rule> plain(plain_state.storage(), capacity, r2);
            k_best_heap<Storage, Rule> heap(heap_state.storage(), capacity, r2, points.data());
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
            EXPECT_TRUE(same_records(records_of(plain_state, plain.size()), records_of(heap_state, heap.size())));
        }
    }
}

struct in_array {
    explicit in_array(std::uint64_t capacity) : records(capacity) {}
    array_storage<neighbor<vector3f>> storage() { return array_storage<neighbor<vector3f>>(records.data()); }
    std::vector<neighbor<vector3f>> records;
};

// Two records of an earlier call stay in front, untouched.
struct in_neighborhood {
    explicit in_neighborhood(std::uint64_t) : records{{7, 0.25f, nullptr}, {9, 99.0f, nullptr}} {}
    neighborhood_storage<vector3f> storage() { return neighborhood_storage<vector3f>(records); }
    neighborhood<vector3f> records;
};

TEST(KBest, HeapKeepsWhatInsertionKeeps) {
    const auto array = [](std::uint64_t capacity) { return in_array(capacity); };
    const auto array_records = [](const in_array& a, std::uint64_t count) {
        return neighborhood<vector3f>(a.records.begin(), a.records.begin() + static_cast<std::ptrdiff_t>(count));
    };
    const auto grown = [](std::uint64_t capacity) { return in_neighborhood(capacity); };
    const auto grown_records = [](const in_neighborhood& a, std::uint64_t count) {
        EXPECT_EQ(a.records.size(), count + 2);
        EXPECT_EQ(a.records[0].index, 7u);
        EXPECT_EQ(a.records[1].index, 9u);
        return a.records;
    };
    {
        SCOPED_TRACE("array, bound moved when full");
        expect_heap_keeps_what_insertion_keeps<bound_rule::when_full, array_storage<neighbor<vector3f>>>(array,
                                                                                                         array_records);
    }
    {
        SCOPED_TRACE("array, bound moved past full");
        expect_heap_keeps_what_insertion_keeps<bound_rule::past_full, array_storage<neighbor<vector3f>>>(array,
                                                                                                         array_records);
    }
    {
        SCOPED_TRACE("neighborhood, bound moved past full");
        expect_heap_keeps_what_insertion_keeps<bound_rule::past_full, neighborhood_storage<vector3f>>(grown,
                                                                                                      grown_records);
    }
}

// The two rules keep the same records; they differ in when the bound moves: at the n-th
// record, or at the (n+1)-th candidate. A list that keeps nothing never moves it.
TEST(KBest, BoundRules) {
    const std::vector<vector3f> points(8);
    std::vector<neighbor<vector3f>> a(2), b(2);
    k_best_list<array_storage<neighbor<vector3f>>, bound_rule::when_full> early(
        array_storage<neighbor<vector3f>>(a.data()), 2, 100.0f);
    k_best_list<array_storage<neighbor<vector3f>>, bound_rule::past_full> late(
        array_storage<neighbor<vector3f>>(b.data()), 2, 100.0f);
    const float distances[] = {5.0f, 3.0f, 5.0f, 4.0f};
    const float early_bounds[] = {100.0f, 5.0f, 5.0f, 4.0f};
    const float late_bounds[] = {100.0f, 100.0f, 5.0f, 4.0f};
    for (std::uint64_t i = 0; i < 4; ++i) {
        early.offer(i, distances[i], points.data() + i);
        late.offer(i, distances[i], points.data() + i);
        EXPECT_EQ(early.bound(), early_bounds[i]) << "offer " << i;
        EXPECT_EQ(late.bound(), late_bounds[i]) << "offer " << i;
    }
    for (std::uint64_t k = 0; k < 2; ++k) {
        EXPECT_EQ(early[k].index, late[k].index);
        EXPECT_EQ(early[k].squared_distance, late[k].squared_distance);
    }
    EXPECT_EQ(early[0].index, 1u);
    EXPECT_EQ(early[1].index, 3u);

    k_best_list<array_storage<neighbor<vector3f>>, bound_rule::when_full> none(
        array_storage<neighbor<vector3f>>(nullptr), 0, 9.0f);
    EXPECT_TRUE(none.full());
    for (std::uint64_t i = 0; i < 4; ++i) none.offer(i, distances[i], points.data() + i);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.bound(), 9.0f);
}

}  // namespace
