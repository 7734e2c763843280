#include "read/number_parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quorix_tools {
namespace {

// A '+' is accepted in front of a number; from_chars alone refuses it, and must then
// not be handed a second sign ("+-1").
const char* after_plus(const char* first, const char* last) {
    if (first == last || *first != '+') return first;
    ++first;
    return first != last && (*first == '-' || *first == '+') ? nullptr : first;
}

constexpr std::size_t longest_quoted = 40;  // longer tokens are cut to `cut_at` bytes
constexpr std::size_t cut_at = 32;

void append_escaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// The length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (*p >= 0xc2 && *p <= 0xdf)
        length = 2;
    else if (*p >= 0xe0 && *p <= 0xef) {
        length = 3;
        if (*p == 0xe0) low = 0xa0;   // overlong
        if (*p == 0xed) high = 0x9f;  // surrogates
    } else if (*p >= 0xf0 && *p <= 0xf4) {
        length = 4;
        if (*p == 0xf0) low = 0x90;   // overlong
        if (*p == 0xf4) high = 0x8f;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return length;
}

}  // namespace

parsed_number parse_coordinate(const char* first, const char* last) {
    parsed_number result;
    const char* start = after_plus(first, last);
    if (!start || start == last) return result;
    float value = 0.0f;
    const auto parsed = std::from_chars(start, last, value);
    if (parsed.ptr != last) return result;
    if (parsed.ec == std::errc()) {
        result.value = value;
        result.status = std::isfinite(value) ? number_status::ok : number_status::non_finite;
        return result;
    }
    if (parsed.ec != std::errc::result_out_of_range) return result;
    // from_chars leaves `value` unset when the result is out of range. strtof rounds the
    // same token (from_chars has checked its syntax, a subset of strtof's) and tells
    // overflow, an infinity, from underflow, which is an ordinary tiny coordinate.
    const float rounded = std::strtof(std::string(start, last).c_str(), nullptr);
    if (std::isinf(rounded)) {
        result.status = number_status::out_of_range;
        return result;
    }
    result.value = rounded;
    result.status = number_status::ok;
    return result;
}

parsed_number parse_coordinate(const char* first, const char* last, double origin) {
    if (origin == 0.0) return parse_coordinate(first, last);
    parsed_number result;
    const char* start = after_plus(first, last);
    if (!start || start == last) return result;
    double value = 0.0;
    const auto parsed = std::from_chars(start, last, value);
    if (parsed.ptr != last) return result;
    if (parsed.ec == std::errc::result_out_of_range) {
        // Beyond a double's range is beyond a float's too; below it, the value is 0.
        if (std::isinf(std::strtod(std::string(start, last).c_str(), nullptr))) {
            result.status = number_status::out_of_range;
            return result;
        }
        value = 0.0;
    } else if (parsed.ec != std::errc()) {
        return result;
    }
    return narrow_coordinate(value - origin);
}

parsed_number parse_integer_coordinate(const char* first, const char* last, std::int64_t lowest,
                                       std::uint64_t highest) {
    parsed_number result;
    const char* start = after_plus(first, last);
    if (!start || start == last) return result;
    std::int64_t value = 0;
    const auto parsed = std::from_chars(start, last, value);
    if (parsed.ptr != last) return result;
    if (parsed.ec == std::errc::result_out_of_range || value < lowest ||
        (value > 0 && static_cast<std::uint64_t>(value) > highest)) {
        result.status = number_status::out_of_range;
        return result;
    }
    if (parsed.ec != std::errc()) return result;
    result.value = static_cast<float>(value);
    result.status = number_status::ok;
    return result;
}

parsed_number narrow_coordinate(double value) {
    parsed_number result;
    result.value = static_cast<float>(value);
    if (!std::isfinite(value))
        result.status = number_status::non_finite;
    else
        result.status = std::isfinite(result.value) ? number_status::ok : number_status::out_of_range;
    return result;
}

std::string number_problem(const parsed_number& parsed, const char* first, const char* last) {
    switch (parsed.status) {
        case number_status::not_a_number: return quoted_token(first, last) + " is not a number";
        case number_status::out_of_range: return quoted_token(first, last) + " is out of float range";
        case number_status::non_finite:
            return std::string(std::isnan(parsed.value) ? "NaN" : "infinite") + " coordinate " +
                   quoted_token(first, last);
        case number_status::ok: break;
    }
    return "no problem";
}

std::string value_problem(double value) {
    if (std::isnan(value)) return "NaN coordinate";
    if (std::isinf(value)) return "infinite coordinate";
    char buffer[32];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return "value " + std::string(static_cast<const char*>(buffer), end) + " is out of float range";
}

std::string quoted_token(const char* first, const char* last) {
    const std::size_t length = static_cast<std::size_t>(last - first);
    if (length <= longest_quoted) return "'" + printable(std::string(first, last)) + "'";
    return "'" + printable(std::string(first, first + cut_at)) + "...' (" + std::to_string(length) + " bytes)";
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p != end) {
        if (*p < 0x20 || *p == 0x7f) {
            append_escaped(out, *p++);
            continue;
        }
        if (*p < 0x80) {
            out += static_cast<char>(*p++);
            continue;
        }
        const std::size_t length = utf8_length(p, end);
        // C1 controls (U+0080..U+009F) and the invisible byte-order mark (U+FEFF) are
        // valid UTF-8 but would hide in a message.
        const bool hidden = (length == 2 && p[0] == 0xc2 && p[1] < 0xa0) ||
                            (length == 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf);
        if (length == 0 || hidden) {
            for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i) append_escaped(out, *p++);
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
    }
    return out;
}

}  // namespace quorix_tools
