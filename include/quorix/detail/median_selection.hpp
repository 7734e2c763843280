// Splitting a range of build records at its median in one coordinate, exactly or
// through a sample.
#ifndef QUORIX_DETAIL_MEDIAN_SELECTION_HPP
#define QUORIX_DETAIL_MEDIAN_SELECTION_HPP

#include <algorithm>
#include <cstddef>

#include <quorix/detail/build_items.hpp>
#include <quorix/detail/record_selection.hpp>

namespace Quorix {
namespace detail {

// The exact median of a large range: a sorted sample brackets the median, two
// partition passes cut the range at the bracket, and the selection runs only on the
// part that holds the middle. Its tuning:
//
// Odd, so that the sample has one middle element; large enough for a narrow bracket.
constexpr std::size_t median_bracket_sample_size = 127;
// Ranks either side of its middle: twice the spread of the median's rank in the sample.
constexpr std::size_t median_bracket_margin = 12;
// Far above the sample size: on smaller ranges the two passes cost more than they save.
constexpr std::size_t median_bracket_min_range = 32 * median_bracket_sample_size;

// The approximate split's sample median. Its tuning:
//
// Odd, so that the sample has one middle element; large enough to land near the median.
constexpr std::size_t sample_median_size = 63;
// Smaller ranges take the exact median: the sample would be a quarter of them or more.
constexpr std::size_t sample_median_min_range = 4 * sample_median_size;

// Where a range is split: the records [lo, middle) lie at or below `value` in the split
// coordinate and [middle, hi) at or above it.
struct split_position {
    std::size_t middle;
    float value;
};

// Evenly spaced records of [lo, hi): the middle of each of `size` equal slices.
template <class Items>
void take_sample(const Items& items, std::size_t lo, std::size_t hi, std::size_t k, float* sample, std::size_t size) {
    const std::size_t count = hi - lo;
    for (std::size_t s = 0; s < size; ++s) sample[s] = items.key_at(lo + (2 * s + 1) * count / (2 * size), k);
}

// Reorders [lo, hi) around its median in coordinate k, with lo < middle < hi for a
// range of at least two records.
template <class Items>
split_position split_at_median(Items& items, std::size_t lo, std::size_t hi, std::size_t k) {
    using item = typename Items::item;
    const std::size_t mid = lo + (hi - lo) / 2;
    // Large ranges: two values from the sample that bracket the median split the
    // range into below, between and above in two partition passes; the selection
    // then runs on the (usually small) part holding mid.
    const bool bracket = hi - lo > median_bracket_min_range;
    float a = 0.0f, b = 0.0f;
    if (bracket) {
        constexpr std::size_t size = median_bracket_sample_size, margin = median_bracket_margin;
        float sample[size];
        take_sample(items, lo, hi, k, sample, size);
        std::sort(sample, sample + size);
        a = sample[size / 2 - margin];
        b = sample[size / 2 + margin];
    }
    items.with_key(k, [&](auto key) {
        auto first = items.begin() + lo, last = items.begin() + hi;
        if (bracket) {
            auto between = partition_records(first, last, [&](const item& it) { return key(it) < a; });
            auto above = partition_records(between, last, [&](const item& it) { return !(b < key(it)); });
            const auto m = items.begin() + mid;
            if (m < between)
                last = between;
            else if (m < above)
                first = between, last = above;
            else
                first = above;
        }
        select_nth(first, items.begin() + mid, last, key);
    });
    return {mid, items.key_at(mid, k)};
}

// As split_at_median, around the median of a sample: one three-way partition instead
// of a selection, so the sides are only nearly equal.
template <class Items>
split_position split_at_sample_median(Items& items, std::size_t lo, std::size_t hi, std::size_t k) {
    using item = typename Items::item;
    const std::size_t count = hi - lo;
    if (count <= sample_median_min_range) return split_at_median(items, lo, hi, k);
    constexpr std::size_t size = sample_median_size;
    float sample[size];
    take_sample(items, lo, hi, k, sample, size);
    std::nth_element(sample, sample + size / 2, sample + size);
    const float v = sample[size / 2];
    std::size_t below = 0, through = 0;
    items.with_key(k, [&](auto key) {
        auto first = items.begin() + lo, last = items.begin() + hi;
        auto equal_begin = partition_records(first, last, [&](const item& it) { return key(it) < v; });
        auto equal_end = partition_records(equal_begin, last, [&](const item& it) { return !(v < key(it)); });
        below = static_cast<std::size_t>(equal_begin - first);
        through = static_cast<std::size_t>(equal_end - first);
    });
    // Hand out the records equal to v so that both sides come as close to half as
    // they can; v is a sample element, so neither side ends up empty.
    return {lo + std::min(std::max(count / 2, below), through), v};
}

}  // namespace detail
}  // namespace Quorix

#endif
