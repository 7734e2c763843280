#include "write/shortest_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if __has_include(<fmt/format.h>)
#include <fmt/format.h>
// The decimal form of a float, from the Dragonbox implementation inside fmt; its
// interface there has been the same from fmt 8 through 11.
#if FMT_VERSION >= 80000 && FMT_VERSION < 120000
#define QUORIX_SHORTEST_FROM_FMT 1
#endif
#endif

#include "write/decimal_digits.hpp"

namespace quorix_tools {
char* write_shortest_float(char* at, float value) noexcept {
    char* const end = at + shortest_float_length;
#ifdef QUORIX_SHORTEST_FROM_FMT
    if (!std::isfinite(value) || value == 0.0f) return std::to_chars(at, end, value).ptr;
    // value = significand * 10^exponent, with the fewest significand digits that read
    // back as value, nearest to it.
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    std::uint32_t significand = decimal.significand;
    int exponent = decimal.exponent;
    while (significand % 10 == 0) {
        significand /= 10;
        ++exponent;
    }
    if (exponent >= 0) return std::to_chars(at, end, value).ptr;

    const int count = decimal_length(significand);
    const int scientific_exponent = exponent + count - 1;  // d.ddd e scientific_exponent
    const int whole = count + exponent;                    // digits before the point
    const int magnitude = scientific_exponent < 0 ? -scientific_exponent : scientific_exponent;
    const int scientific_length = count + (count > 1) + 2 + (magnitude >= 100 ? 3 : 2);
    const int fixed_length = whole > 0 ? count + 1 : 2 - exponent;

    if (std::signbit(value)) *at++ = '-';
    if (fixed_length <= scientific_length) {
        char digits[9];
        write_digits(digits, significand, count);
        if (whole > 0) {
            for (int i = 0; i < whole; ++i) *at++ = digits[i];
            *at++ = '.';
            for (int i = whole; i < count; ++i) *at++ = digits[i];
            return at;
        }
        *at++ = '0';
        *at++ = '.';
        for (int i = whole; i < 0; ++i) *at++ = '0';
        for (int i = 0; i < count; ++i) *at++ = digits[i];
        return at;
    }
    // The digits one place to the right, then the first moved in front of the point.
    write_digits(at + 1, significand, count);
    at[0] = at[1];
    if (count > 1) {
        at[1] = '.';
        at += count + 1;
    } else {
        at += 1;
    }
    *at++ = 'e';
    *at++ = scientific_exponent < 0 ? '-' : '+';
    if (magnitude >= 100) {
        *at++ = '1';  // a float's decimal exponent stays below 200
        std::memcpy(at, two_digit_table + 2 * (magnitude - 100), 2);
    } else {
        std::memcpy(at, two_digit_table + 2 * magnitude, 2);
    }
    return at + 2;
#else
    return std::to_chars(at, end, value).ptr;
#endif
}

}  // namespace quorix_tools
