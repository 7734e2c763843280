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
namespace {

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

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

    // The significand's digits, two at a time.
    const int count = significand < 10          ? 1
                      : significand < 100       ? 2
                      : significand < 1000      ? 3
                      : significand < 10000     ? 4
                      : significand < 100000    ? 5
                      : significand < 1000000   ? 6
                      : significand < 10000000  ? 7
                      : significand < 100000000 ? 8
                                                : 9;
    char first[9];
    int pos = count;
    std::uint32_t rest = significand;
    for (; rest >= 100; rest /= 100) {
        pos -= 2;
        std::memcpy(first + pos, two_digits + 2 * (rest % 100), 2);
    }
    if (rest >= 10)
        std::memcpy(first, two_digits + 2 * rest, 2);
    else
        first[0] = static_cast<char>('0' + rest);

    const int scientific_exponent = exponent + count - 1;  // d.ddd e scientific_exponent
    const int whole = count + exponent;                    // digits before the point
    const int magnitude = scientific_exponent < 0 ? -scientific_exponent : scientific_exponent;
    const int scientific_length = count + (count > 1) + 2 + (magnitude >= 100 ? 3 : 2);
    const int fixed_length = whole > 0 ? count + 1 : 2 - exponent;

    if (std::signbit(value)) *at++ = '-';
    if (fixed_length <= scientific_length) {
        if (whole > 0) {
            for (int i = 0; i < whole; ++i) *at++ = first[i];
            *at++ = '.';
            for (int i = whole; i < count; ++i) *at++ = first[i];
            return at;
        }
        *at++ = '0';
        *at++ = '.';
        for (int i = whole; i < 0; ++i) *at++ = '0';
        for (int i = 0; i < count; ++i) *at++ = first[i];
        return at;
    }
    *at++ = first[0];
    if (count > 1) {
        *at++ = '.';
        for (int i = 1; i < count; ++i) *at++ = first[i];
    }
    *at++ = 'e';
    *at++ = scientific_exponent < 0 ? '-' : '+';
    if (magnitude >= 100) *at++ = static_cast<char>('0' + magnitude / 100);
    *at++ = static_cast<char>('0' + magnitude / 10 % 10);
    *at++ = static_cast<char>('0' + magnitude % 10);
    return at;
#else
    return std::to_chars(at, end, value).ptr;
#endif
}

}  // namespace quorix_tools
