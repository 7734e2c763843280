// Decimal digits of unsigned integers, two at a time from a table. Result files hold
// millions of numbers; this inlines where std::to_chars is a call, and small numbers,
// ranks above all, cost a comparison or two.
#ifndef QUORIX_TOOLS_WRITE_DECIMAL_DIGITS_HPP
#define QUORIX_TOOLS_WRITE_DECIMAL_DIGITS_HPP

#include <cstdint>
#include <cstring>

namespace quorix_tools {

inline constexpr char two_digit_table[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `value` (1 for 0): from its bit length, which
// leaves two candidates, and one comparison.
inline int decimal_length(std::uint64_t value) noexcept {
    static constexpr std::uint64_t powers_of_ten[20] = {1ull,
                                                        10ull,
                                                        100ull,
                                                        1000ull,
                                                        10000ull,
                                                        100000ull,
                                                        1000000ull,
                                                        10000000ull,
                                                        100000000ull,
                                                        1000000000ull,
                                                        10000000000ull,
                                                        100000000000ull,
                                                        1000000000000ull,
                                                        10000000000000ull,
                                                        100000000000000ull,
                                                        1000000000000000ull,
                                                        10000000000000000ull,
                                                        100000000000000000ull,
                                                        1000000000000000000ull,
                                                        10000000000000000000ull};
    value |= 1;  // 0 has the length of 1
    const int bits = 64 - __builtin_clzll(value);
    const int lower = (bits * 1233) >> 12;  // 1233 / 4096 is just above log10(2)
    return lower + (value >= powers_of_ten[lower]);
}

// Writes the `length` digits of `value` (its decimal_length) at `at`. Unsigned is a
// 32- or 64-bit unsigned type; the narrower one divides faster.
template <class Unsigned>
inline void write_digits(char* at, Unsigned value, int length) noexcept {
    char* end = at + length;
    for (; value >= 100; value /= 100) {
        end -= 2;
        std::memcpy(end, two_digit_table + 2 * (value % 100), 2);
    }
    if (value >= 10)
        std::memcpy(at, two_digit_table + 2 * value, 2);
    else
        *at = static_cast<char>('0' + value);
}

// Writes `value` in decimal at `at`, which has room for 20 characters, and returns the
// end of what it wrote.
inline char* write_decimal(char* at, std::uint64_t value) noexcept {
    if (value < 10) {
        *at = static_cast<char>('0' + value);
        return at + 1;
    }
    const int length = decimal_length(value);
    write_digits(at, value, length);
    return at + length;
}

}  // namespace quorix_tools

#endif
