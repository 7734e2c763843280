#include "text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace quorix_tools {
namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_field(char c) noexcept { return is_blank(c) || c == ','; }

struct field {
    const char* first;
    const char* last;
};

// Splits one line into fields separated by a comma or by a run of blanks (blanks
// around a comma belong to it). Returns the 1-based number of an empty field, or 0.
std::size_t split_fields(const char* p, const char* end, std::vector<field>& fields) {
    fields.clear();
    while (p != end && is_blank(*p)) ++p;
    while (p != end) {
        const char* start = p;
        while (p != end && !ends_field(*p)) ++p;
        if (p == start) return fields.size() + 1;
        fields.push_back({start, p});
        while (p != end && is_blank(*p)) ++p;
        if (p != end && *p == ',') {
            ++p;
            while (p != end && is_blank(*p)) ++p;
            if (p == end) return fields.size() + 1;
        }
    }
    return 0;
}

enum class number_status { ok, not_a_number, out_of_range, non_finite };

number_status parse_number(const field& f, float& value) {
    const char* first = f.first;
    if (*first == '+') ++first;
    const auto parsed = std::from_chars(first, f.last, value);
    if (parsed.ptr != f.last || (parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range))
        return number_status::not_a_number;
    if (parsed.ec == std::errc::result_out_of_range) {
        // from_chars leaves value unchanged here: tell overflow from underflow, the
        // latter being an ordinary tiny coordinate that reads as 0 or a subnormal.
        const double wide = std::strtod(std::string(f.first, f.last).c_str(), nullptr);
        if (std::fabs(wide) > 1.0) return number_status::out_of_range;
        value = static_cast<float>(wide);
        return number_status::ok;
    }
    return std::isfinite(value) ? number_status::ok : number_status::non_finite;
}

}  // namespace

point_cloud parse_text(const std::string& name, const std::string& bytes) {
    point_cloud cloud;
    std::vector<field> fields;
    std::size_t line = 0, first_row_line = 0;
    bool seen_content = false;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p != end) {
        const char* eol = p;
        while (eol != end && *eol != '\n') ++eol;
        const char* const next = eol == end ? end : eol + 1;
        ++line;
        const char* q = p;
        while (q != eol && is_blank(*q)) ++q;
        if (q == eol || *q == '#') {
            p = next;
            continue;
        }
        const std::size_t empty = split_fields(q, eol, fields);
        if (empty != 0) throw input_error(name, at_line(line), "column " + std::to_string(empty) + " is empty");

        if (!seen_content) {
            seen_content = true;
            // A first row without a single number is a header.
            bool any_number = false;
            float ignored;
            for (const field& f : fields)
                any_number = any_number || parse_number(f, ignored) != number_status::not_a_number;
            if (!any_number) {
                p = next;
                continue;
            }
        }
        if (cloud.dimension == 0) {
            if (fields.size() < 2)
                throw input_error(name, at_line(line),
                                  "1 column, expected at least 2 (separate columns by commas, spaces or tabs)");
            cloud.dimension = fields.size();
            first_row_line = line;
            cloud.coordinates.reserve(bytes.size() / (2 * cloud.dimension) + cloud.dimension);
        } else if (fields.size() != cloud.dimension) {
            throw input_error(name, at_line(line),
                              std::to_string(fields.size()) + " columns, expected " + std::to_string(cloud.dimension) +
                                  " (as on line " + std::to_string(first_row_line) + ")");
        }
        for (std::size_t c = 0; c < fields.size(); ++c) {
            float value = 0.0f;
            const number_status status = parse_number(fields[c], value);
            if (status != number_status::ok) {
                const std::string text(fields[c].first, fields[c].last);
                const std::string column = "column " + std::to_string(c + 1) + ": ";
                switch (status) {
                    case number_status::not_a_number:
                        throw input_error(name, at_line(line), column + "'" + text + "' is not a number");
                    case number_status::out_of_range:
                        throw input_error(name, at_line(line), column + "'" + text + "' is out of float range");
                    case number_status::non_finite:
                        throw input_error(name, at_line(line),
                                          column + non_finite_name(value) + " coordinate '" + text + "'");
                    case number_status::ok: break;
                }
            }
            cloud.coordinates.push_back(value);
        }
        p = next;
    }
    if (cloud.size() == 0) throw input_error(name, "", "no points");
    return cloud;
}

point_cloud read_text(const std::string& path) { return parse_text(path, read_file_bytes(path)); }

}  // namespace quorix_tools
