// The shortest text that reads back as the same float, exactly as std::to_chars(first,
// last, value) writes it: digits, decimal point and exponent laid out in fixed or
// scientific notation, whichever is shorter (fixed on a tie), "inf", "nan", "-0".
//
// std::to_chars finds the digits with an algorithm that costs several times more than
// the layout; result files hold millions of distances, so the digits come from fmt's
// Dragonbox instead, where that is available, and the layout is done here. Values
// whose fixed form ends in zeros before the point (integers of more digits than the
// float holds), zeros and non-finite values are left to std::to_chars: they are rare,
// and to_chars writes such integers with their exact digits.
#ifndef QUORIX_TOOLS_WRITE_SHORTEST_FLOAT_HPP
#define QUORIX_TOOLS_WRITE_SHORTEST_FLOAT_HPP

namespace quorix_tools {

// The longest text written: "-1.17549435e-38".
constexpr int shortest_float_length = 15;

// Writes `value` at `at`, which has room for shortest_float_length characters, and
// returns the end of what it wrote.
char* write_shortest_float(char* at, float value) noexcept;

}  // namespace quorix_tools

#endif
