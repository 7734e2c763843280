// The builder's partition and selection must leave the build records in exactly the
// order the standard library's std::partition and std::nth_element leave them in:
// records tied on the key land where those algorithms put them, and the trees built
// from them depend on it. Compared record for record on random and tie-heavy keys,
// at every size where the blocked scans start, stop or meet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/detail/build_items.hpp>
#include <quorix/detail/record_selection.hpp>

namespace {

using record = Quorix::detail::fixed_build_item<3, std::uint32_t>;

enum class Keys { uniform, four_values, all_equal, ascending, descending, organ_pipe, signed_zeros };
const Keys all_keys[] = {Keys::uniform,    Keys::four_values, Keys::all_equal,   Keys::ascending,
                         Keys::descending, Keys::organ_pipe,  Keys::signed_zeros};
const std::size_t sizes[] = {0,   1,   2,   3,   4,   5,   17,  63,   64,   65,   255,
                             256, 257, 300, 383, 511, 512, 513, 1000, 4097, 20000};

// Records whose key is coordinate 0; the other coordinates and the index tell tied
// records apart.
std::vector<record> make_records(Keys keys, std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<record> records(size);
    for (std::size_t i = 0; i < size; ++i) {
        float key = 0.0f;
        switch (keys) {
            case Keys::uniform: key = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random); break;
            case Keys::four_values: key = static_cast<float>(random() % 4); break;
            case Keys::all_equal: key = 2.0f; break;
            case Keys::ascending: key = static_cast<float>(i / 3); break;
            case Keys::descending: key = static_cast<float>(size - i / 2); break;
            case Keys::organ_pipe: key = static_cast<float>(std::min(i, size - i)); break;
            case Keys::signed_zeros: key = random() % 2 ? -0.0f : 0.0f; break;
        }
        records[i].c[0] = key;
        records[i].c[1] = static_cast<float>(random() % 1000);
        records[i].c[2] = 0.0f;
        records[i].index = static_cast<std::uint32_t>(i);
    }
    return records;
}

::testing::AssertionResult same_records(const std::vector<record>& expected, const std::vector<record>& actual) {
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (std::memcmp(&expected[i], &actual[i], sizeof(record)) != 0)
            return ::testing::AssertionFailure()
                   << "position " << i << " holds record " << actual[i].index << ", not " << expected[i].index;
    return ::testing::AssertionSuccess();
}

float key_of(const record& r) { return r.c[0]; }
bool key_less(const record& x, const record& y) { return key_of(x) < key_of(y); }

TEST(RecordSelection, PartitionLeavesTheRecordsAsStdPartitionDoes) {
    for (Keys keys : all_keys) {
        for (std::size_t size : sizes) {
            const std::vector<record> records = make_records(keys, size, static_cast<std::uint32_t>(size + 7));
            // Split values below, among and above the keys, and ties with them.
            std::vector<float> splits{-2.0f, 0.0f, 0.5f, 1.0f, 2.0f, 5.0f};
            for (std::size_t i = 0; i < size; i += size / 5 + 1) splits.push_back(key_of(records[i]));
            for (float split : splits) {
                for (bool or_equal : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "keys " << static_cast<int>(keys) << ", " << size
                                                      << " records, split " << split << (or_equal ? " (<=)" : " (<)"));
                    auto pred = [&](const record& r) { return or_equal ? !(split < key_of(r)) : key_of(r) < split; };
                    std::vector<record> expected = records, actual = records;
                    const auto expected_cut = std::partition(expected.begin(), expected.end(), pred) - expected.begin();
                    const auto actual_cut =
                        Quorix::detail::partition_records(actual.data(), actual.data() + size, pred) - actual.data();
                    ASSERT_EQ(expected_cut, actual_cut);
                    ASSERT_TRUE(same_records(expected, actual));
                }
            }
        }
    }
}

TEST(RecordSelection, SelectionLeavesTheRecordsAsStdNthElementDoes) {
    for (Keys keys : all_keys) {
        for (std::size_t size : sizes) {
            std::vector<std::size_t> nths{0, size / 2, size / 3, size - size / 4};
            if (size != 0) nths.push_back(size - 1);
            nths.push_back(size);  // nth == last: nothing to do
            for (std::size_t nth : nths) {
                SCOPED_TRACE(::testing::Message()
                             << "keys " << static_cast<int>(keys) << ", " << size << " records, nth " << nth);
                const std::vector<record> records =
                    make_records(keys, size, static_cast<std::uint32_t>(size * 3 + nth));
                std::vector<record> expected = records, actual = records;
                std::nth_element(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(nth), expected.end(),
                                 key_less);
                Quorix::detail::select_nth(actual.data(), actual.data() + nth, actual.data() + size, key_of);
                ASSERT_TRUE(same_records(expected, actual));
            }
        }
    }
}

#if defined(__GLIBCXX__)
// The depth limit is reached only on inputs that defeat the median of three; reaching
// it here by giving a small limit, the heap selection that takes over must match the
// standard library's own selection given the same limit.
TEST(RecordSelection, TheDepthLimitsHeapSelectionMatchesTheStandardLibrarys) {
    for (Keys keys : all_keys) {
        for (std::size_t size : {5, 6, 7, 40, 300, 1001}) {
            for (std::ptrdiff_t limit : {0, 1, 2, 3}) {
                for (std::size_t nth : {std::size_t{0}, size / 2, size - 1}) {
                    SCOPED_TRACE(::testing::Message() << "keys " << static_cast<int>(keys) << ", " << size
                                                      << " records, nth " << nth << ", depth limit " << limit);
                    const std::vector<record> records = make_records(keys, size, static_cast<std::uint32_t>(size + 1));
                    std::vector<record> expected = records, actual = records;
                    std::__introselect(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(nth),
                                       expected.end(), limit, __gnu_cxx::__ops::__iter_comp_iter(key_less));
                    Quorix::detail::select_nth_with_depth_limit(actual.data(), actual.data() + nth,
                                                                actual.data() + size, limit, key_of);
                    ASSERT_TRUE(same_records(expected, actual));
                }
            }
        }
    }
}
#endif

}  // namespace
