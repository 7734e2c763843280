// The one way every reader turns a coordinate into a float, and the one way every
// reader quotes input in a message.
//
// A coordinate is rounded once to the nearest float, whatever its source: a decimal
// token, an integer, or a binary float64. Values too small for a float read as 0 or a
// subnormal (1e-50 is 0); values beyond the largest float, NaN and infinities are
// errors.
#ifndef QUORIX_TOOLS_READ_NUMBER_PARSER_HPP
#define QUORIX_TOOLS_READ_NUMBER_PARSER_HPP

#include <cstdint>
#include <string>

namespace quorix_tools {

enum class number_status { ok, not_a_number, out_of_range, non_finite };

struct parsed_number {
    number_status status = number_status::not_a_number;
    float value = 0.0f;  // the coordinate when ok; NaN or an infinity when non_finite
};

// A decimal token (an optional sign, digits, a fraction, an exponent; "nan" and
// "inf" are recognised so that they can be refused by name).
parsed_number parse_coordinate(const char* first, const char* last);

// The same token less `origin`, the difference rounded once to the nearest float: for
// coordinates read relative to a cloud's origin (a LAS file's), whose digits a float
// could not hold before the subtraction.
parsed_number parse_coordinate(const char* first, const char* last, double origin);

// An integer token that must lie in [lowest, highest] (the range of the type the
// file declares); out_of_range when it does not.
parsed_number parse_integer_coordinate(const char* first, const char* last, std::int64_t lowest, std::uint64_t highest);

// A binary value read from a file: the nearest float, or out_of_range / non_finite.
parsed_number narrow_coordinate(double value);

// What is wrong with `token` when `parsed` is not ok, as a message fragment:
// "'abc' is not a number", "'1e39' is out of float range", "NaN coordinate".
std::string number_problem(const parsed_number& parsed, const char* first, const char* last);

// A binary value that did not narrow, as a message fragment: "value 1e+300 is out
// of float range", "infinite coordinate".
std::string value_problem(double value);

// `first..last` quoted for a message: control and invalid UTF-8 bytes escaped, at
// most a few dozen characters, the length given when cut.
std::string quoted_token(const char* first, const char* last);

// `text` with every byte that could disturb a one-line message escaped as \xHH:
// control characters (NUL, newlines, escapes), the byte-order mark, and bytes that
// are not part of valid UTF-8.
std::string printable(const std::string& text);

}  // namespace quorix_tools

#endif
