// The CSV rows and the float text in them, against std::to_chars written row by row.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "write/csv_rows.hpp"
#include "write/decimal_digits.hpp"
#include "write/shortest_float.hpp"

namespace {

// Plain std::to_chars without a precision gives the shortest text that reads back to the same
// float, which makes it the reference here. It writes no terminator, so the string is cut at the
// returned pointer; 64 bytes leave ample room for any float.
std::string to_chars_text(float value) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The buffer has exactly shortest_float_length bytes, so that constant must cover the longest text
// the writer can produce, sign and exponent included.
std::string shortest_text(float value) {
    char text[quorix_tools::shortest_float_length];
    return std::string(text, quorix_tools::write_shortest_float(text, value));
}

// Copies the representation; a cast would convert the integer's value instead, and could not yield
// a chosen NaN or subnormal.
float from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

TEST(ShortestFloat, WritesWhatToCharsWrites) {
    const float limits[] = {0.0f,
                            -0.0f,
                            1.0f,
                            0.1f,
                            1e-5f,
                            1.5e-7f,
                            0.0001234f,
                            1234567.0f,
                            123456789.0f,  // an integer beyond the float's digits: exact digits
                            1e10f,
                            1e15f,
                            1e16f,
                            -2.5f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::min(),
                            -std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(),
                            from_bits(0x807fffffu),  // the largest negative subnormal
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN()};
    // Text is compared, not floats: -0.0f equals 0.0f and a NaN differs from itself, so a float
    // comparison would miss a lost sign and fail on every NaN.
    for (const float value : limits) EXPECT_EQ(shortest_text(value), to_chars_text(value)) << to_chars_text(value);

    // Every power of ten and its neighbours, where fixed and scientific trade places.
    for (int e = -45; e <= 38; ++e) {
        // The range spans what a float can hold: 1e-45 lies just below the smallest subnormal, and
        // 1e39 would already be infinity.
        const float power = std::pow(10.0f, static_cast<float>(e));
        for (const float value : {power, std::nextafter(power, 0.0f), std::nextafter(power, HUGE_VALF)})
            EXPECT_EQ(shortest_text(value), to_chars_text(value)) << to_chars_text(value);
    }

    // Random bit patterns cover every exponent; random squared distances the usual case.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> distance(0.0f, 1e-3f);
    for (int i = 0; i < 1000000; ++i) {
        // Odd rounds take raw bits, so infinities, NaNs and subnormals can turn up too; even
        // rounds draw a distance below 1e-3.
        const float value = i % 2 ? from_bits(static_cast<std::uint32_t>(rng())) : distance(rng);
        ASSERT_EQ(shortest_text(value), to_chars_text(value)) << to_chars_text(value);
    }
}

TEST(DecimalDigits, WriteWhatToCharsWrites) {
    std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max()};
    // The loop ends from inside, before the multiplication could wrap: 10^18 is still below max /
    // 10 (about 1.8 * 10^18), so 10^19 is reached and inserted, and then the break is taken.
    for (std::uint64_t power = 1;; power *= 10) {
        // The digit count changes here: 99, 100 and 101 have 2, 3 and 3 digits.
        values.insert(values.end(), {power - 1, power, power + 1});
        if (power > std::numeric_limits<std::uint64_t>::max() / 10) break;
    }
    std::mt19937_64 rng(5);
    // The random shift of 0 to 63 bits varies the lengths; unshifted draws would nearly all have
    // 18 to 20 digits.
    for (int i = 0; i < 100000; ++i) values.push_back(rng() >> (rng() % 64));
    for (const std::uint64_t value : values) {
        char expected[24], written[24];
        const std::string text(expected, std::to_chars(expected, expected + sizeof expected, value).ptr);
        ASSERT_EQ(std::string(written, quorix_tools::write_decimal(written, value)), text);
        // The length is computed apart from the writing, so it is checked against the same
        // reference.
        ASSERT_EQ(quorix_tools::decimal_length(value), static_cast<int>(text.size()));
    }
}

TEST(CsvRows, EqualRowByRowFormatting) {
    std::mt19937 rng(11);
    struct run_case {
        std::uint64_t first_query;
        std::uint64_t largest_index;
        std::vector<std::uint64_t> counts;
    };
    // For example, first_query 99999 with 40 queries passes from five digits to six at its second
    // query.
    const run_case cases[] = {
        {0, 9, {1, 0, 3}},                                      // an empty query between others
        {123456789012345ull, 18446744073709551615ull, {2, 2}},  // the widest numbers
        {7, 437644, {0, 0}},                                    // nothing found
        {99999, 100000, std::vector<std::uint64_t>(40, 8)},     // query numbers gain a digit
        {0, 1000, {1500, 1, 0, 12}},                            // wide rows of a sphere search
    };
    for (const run_case& c : cases) {
        // Indices and distances lie flat in query order, and counts tells how many belong to each
        // query: {1, 0, 3} gives four entries, with no line for query 1.
        quorix_tools::found_rows rows;
        rows.first_query = c.first_query;
        rows.counts = c.counts;
        std::string expected = "leading text,";
        for (std::size_t q = 0; q < c.counts.size(); ++q)
            for (std::uint64_t rank = 0; rank < c.counts[q]; ++rank) {
                // About half the entries take the largest index itself, so the widest index is
                // well represented; none exceeds the bound passed to append_csv_rows.
                const std::uint64_t index =
                    rng() % 2 ? c.largest_index : std::uniform_int_distribution<std::uint64_t>(0, c.largest_index)(rng);
                // One entry in three or so gets raw bits, which brings negative and non-finite
                // values into the rows.
                const float distance = rng() % 3 ? std::uniform_real_distribution<float>(0.0f, 1e30f)(rng)
                                                 : from_bits(static_cast<std::uint32_t>(rng()));
                rows.indices.push_back(index);
                rows.squared_distances.push_back(distance);
                expected += std::to_string(c.first_query + q) + ',' + std::to_string(rank) + ',' +
                            std::to_string(index) + ',' + to_chars_text(distance) + '\n';
            }
        // Starts non-empty, so the comparison also shows that the rows are appended and the text
        // already there is kept.
        std::string text = "leading text,";
        quorix_tools::append_csv_rows(rows, c.largest_index, text);
        EXPECT_EQ(text, expected);
    }
}

}  // namespace
