#include "shortest_float.hpp"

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

    char digits[10];
    const int count = static_cast<int>(std::to_chars(digits, digits + sizeof digits, significand).ptr - digits);
    const int scientific_exponent = exponent + count - 1;  // d.ddd e scientific_exponent
    const int whole = count + exponent;                    // digits before the point
    const int scientific_length = count + (count > 1) + 2 + (std::abs(scientific_exponent) >= 100 ? 3 : 2);
    const int fixed_length = whole > 0 ? count + 1 : 2 - exponent;

    if (std::signbit(value)) *at++ = '-';
    if (fixed_length <= scientific_length) {
        if (whole > 0) {
            std::memcpy(at, digits, static_cast<std::size_t>(whole));
            at += whole;
            *at++ = '.';
            std::memcpy(at, digits + whole, static_cast<std::size_t>(count - whole));
            return at + (count - whole);
        }
        *at++ = '0';
        *at++ = '.';
        std::memset(at, '0', static_cast<std::size_t>(-whole));
        at += -whole;
        std::memcpy(at, digits, static_cast<std::size_t>(count));
        return at + count;
    }
    *at++ = digits[0];
    if (count > 1) {
        *at++ = '.';
        std::memcpy(at, digits + 1, static_cast<std::size_t>(count - 1));
        at += count - 1;
    }
    *at++ = 'e';
    *at++ = scientific_exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(scientific_exponent);
    if (magnitude >= 100) *at++ = static_cast<char>('0' + magnitude / 100);
    *at++ = static_cast<char>('0' + magnitude / 10 % 10);
    *at++ = static_cast<char>('0' + magnitude % 10);
    return at;
#else
    return std::to_chars(at, end, value).ptr;
#endif
}

}  // namespace quorix_tools
