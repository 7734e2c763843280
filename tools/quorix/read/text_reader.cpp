#include "read/text_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "read/input_error.hpp"
#include "read/number_parser.hpp"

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

// Splits a line that holds a semicolon at semicolons alone (so that "1,5;2,5" is two
// fields, refused as numbers, rather than four), blanks around each field dropped.
std::size_t split_at_semicolons(const char* p, const char* end, std::vector<field>& fields) {
    fields.clear();
    for (;;) {
        const void* found = std::memchr(p, ';', static_cast<std::size_t>(end - p));
        const char* stop = found ? static_cast<const char*>(found) : end;
        const char* first = p;
        const char* last = stop;
        while (first != last && is_blank(*first)) ++first;
        while (last != first && is_blank(last[-1])) --last;
        if (first == last) return fields.size() + 1;
        fields.push_back({first, last});
        if (stop == end) return 0;
        p = stop + 1;
    }
}

std::string column_list(const std::vector<std::size_t>& columns) {
    std::string text;
    for (const std::size_t c : columns) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

}  // namespace

point_cloud parse_text(const std::string& name, const std::string& bytes, const std::vector<std::size_t>& columns) {
    point_cloud cloud;
    std::vector<field> fields;
    std::vector<field> selected;
    const std::size_t widest = columns.empty() ? 0 : *std::max_element(columns.begin(), columns.end()) + 1;
    std::size_t line = 0, first_row_line = 0, first_row_width = 0;
    bool seen_content = false;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    if (bytes.compare(0, 3, "\xef\xbb\xbf") == 0) p += 3;  // a UTF-8 byte-order mark
    while (p != end) {
        const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* const eol = newline ? static_cast<const char*>(newline) : end;
        const char* const next = eol == end ? end : eol + 1;
        ++line;
        const char* q = p;
        p = next;
        while (q != eol && is_blank(*q)) ++q;
        if (q == eol || *q == '#') continue;
        const bool semicolons = std::memchr(q, ';', static_cast<std::size_t>(eol - q)) != nullptr;
        const std::size_t empty = semicolons ? split_at_semicolons(q, eol, fields) : split_fields(q, eol, fields);
        if (empty != 0) throw input_error(name, at_line(line), "column " + std::to_string(empty) + " is empty");

        // The coordinates: every field, or the chosen ones that the row holds.
        selected.clear();
        if (columns.empty())
            selected = fields;
        else
            for (const std::size_t c : columns)
                if (c < fields.size()) selected.push_back(fields[c]);

        if (!seen_content) {
            seen_content = true;
            // A first row without a single number where coordinates belong is a header.
            const bool any_number = std::any_of(selected.begin(), selected.end(), [](const field& f) {
                return parse_coordinate(f.first, f.last).status != number_status::not_a_number;
            });
            if (!any_number) continue;
        }
        if (!columns.empty()) {
            if (fields.size() < widest)
                throw input_error(name, at_line(line),
                                  std::to_string(fields.size()) + " column" + (fields.size() == 1 ? "" : "s") +
                                      ", but --columns " + column_list(columns) + " needs " + std::to_string(widest));
            cloud.dimension = columns.size();
        } else if (cloud.dimension == 0) {
            if (fields.size() < 2)
                throw input_error(name, at_line(line),
                                  "1 column, expected at least 2 (separate columns by commas, semicolons, spaces "
                                  "or tabs)");
            cloud.dimension = fields.size();
        } else if (fields.size() != first_row_width) {
            throw input_error(name, at_line(line),
                              std::to_string(fields.size()) + " columns, expected " + std::to_string(first_row_width) +
                                  " (as on line " + std::to_string(first_row_line) +
                                  "; --columns picks the coordinates out of wider rows)");
        }
        if (first_row_line == 0) {
            first_row_line = line;
            first_row_width = fields.size();
            // Each coordinate takes at least two bytes: no more can follow.
            cloud.coordinates.reserve(static_cast<std::size_t>(end - q) / (2 * fields.size()) * cloud.dimension +
                                      cloud.dimension);
        }
        for (std::size_t c = 0; c < selected.size(); ++c) {
            const field& f = selected[c];
            const parsed_number parsed = parse_coordinate(f.first, f.last);
            if (parsed.status != number_status::ok) {
                const std::size_t column = columns.empty() ? c : columns[c];
                const bool decimal_comma = semicolons && std::find(f.first, f.last, ',') != f.last;
                throw input_error(name, at_line(line),
                                  "column " + std::to_string(column + 1) + ": " +
                                      number_problem(parsed, f.first, f.last) +
                                      (decimal_comma ? " (write decimals with a point)" : ""));
            }
            cloud.coordinates.push_back(parsed.value);
        }
    }
    if (cloud.size() == 0) throw input_error(name, "", "no points");
    return cloud;
}

}  // namespace quorix_tools
