/*
 * Reads a text cloud line by line: each line is split into fields, the fields that hold
 * coordinates are selected, and their values are appended as one row. The first line with content
 * may be a header; it must be one when columns are chosen by name, and those names are then turned
 * into column indices, so later rows are handled alike in both cases. Without chosen columns the
 * first data row fixes the width that the others must match. Any fault throws input_error with the
 * line it is on.
 */
#include "read/text_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "read/cloud_builder.hpp"
#include "read/input_error.hpp"
#include "read/line_reader.hpp"
#include "read/number_parser.hpp"

namespace quorix_tools {
namespace {

// The carriage return counts as a blank, so lines ending in CR LF need no treatment of their own.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_field(char c) noexcept { return is_blank(c) || c == ','; }

// A range of characters within the current line; nothing is copied, so the lists of fields are
// rebuilt for each line.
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
        // Nothing was read before a separator, so the field is empty: in "1,,2" the second comma
        // is met here with one field stored, and the result is 2.
        if (p == start) return fields.size() + 1;
        fields.push_back({start, p});
        while (p != end && is_blank(*p)) ++p;
        if (p != end && *p == ',') {
            ++p;
            while (p != end && is_blank(*p)) ++p;
            // A comma at the end of the line promises one more field, so "1,2," returns 3.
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
        // A final semicolon leaves an empty range here as well, so "1;2;" returns 3.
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

std::string join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
    return quoted_token(text.data(), text.data() + text.size());
}

std::string columns_text(std::size_t count) { return std::to_string(count) + (count == 1 ? " column" : " columns"); }

// The first control character (other than a tab or a carriage return) in the line, or null.
const char* control_character(const char* p, const char* end) {
    for (; p != end; ++p) {
        // Through the unsigned type, bytes from 0x80 up, as in UTF-8 names, are not mistaken for
        // control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) return p;
    }
    return nullptr;
}

std::string too_wide(std::size_t values) {
    return std::to_string(values) + " values in a row; a row gives at most " + std::to_string(widest_text_row) +
           " coordinates unless --columns chooses them (is the file one long line?)";
}

}  // namespace

point_cloud read_text(input_stream& in, const read_options& options) {
    std::vector<std::size_t> columns = options.columns;
    const std::vector<std::string>& names = options.column_names;
    cloud_builder coordinates;
    std::size_t dimension = 0;
    std::vector<field> fields;
    std::vector<field> selected;
    std::vector<float> row;
    // The number of fields a row needs to reach the highest chosen column: columns 0 and 4 need 5.
    // For names it is worked out once the header has been read.
    std::size_t widest = columns.empty() ? 0 : *std::max_element(columns.begin(), columns.end()) + 1;
    std::size_t first_row_line = 0, first_row_width = 0;
    bool seen_content = false;
    // The mark is dropped before the line reader starts, or it would stick to the first field and
    // spoil its number or name.
    if (in.fill(3) >= 3 && std::memcmp(in.data(), "\xef\xbb\xbf", 3) == 0) in.consume(3);  // a UTF-8 byte-order mark
    line_reader lines(in, longest_text_line);
    for (;;) {
        const line_reader::status status = lines.next();
        if (status == line_reader::status::end) break;
        const std::string where = at_line(lines.number());
        if (status == line_reader::status::nul_byte)
            throw input_error(in.name(), where, "a NUL byte: binary data, not a text cloud");
        if (status == line_reader::status::too_long) {
            // What the line holds so far says whether it is a row of too many values.
            const char* first = lines.first();
            const char* last = lines.last();
            // The result is ignored because only the count of fields matters: many fields mean a
            // very wide row, few mean that this is hardly a text cloud.
            split_fields(first, last, fields);
            if (!options.chooses_columns() && fields.size() > widest_text_row)
                throw input_error(in.name(), where, "more than " + too_wide(widest_text_row));
            throw input_error(
                in.name(), where,
                "longer than " + std::to_string(longest_text_line) + " bytes without a line break: not a text cloud");
        }
        const char* q = lines.first();
        const char* const eol = lines.last();
        while (q != eol && is_blank(*q)) ++q;
        // Blank lines and comments are passed over before seen_content is looked at, so a header
        // may follow them.
        if (q == eol || *q == '#') continue;
        const bool semicolons = std::memchr(q, ';', static_cast<std::size_t>(eol - q)) != nullptr;
        // The separator is chosen for each line by itself.
        const std::size_t empty = semicolons ? split_at_semicolons(q, eol, fields) : split_fields(q, eol, fields);
        if (empty != 0) throw input_error(in.name(), where, "column " + std::to_string(empty) + " is empty");

        if (!seen_content && !names.empty()) {
            // Columns chosen by name: the first row must be the header that names them.
            seen_content = true;
            // Any status other than not_a_number counts as a number here, even one that could not
            // be stored.
            const auto number = std::find_if(fields.begin(), fields.end(), [](const field& f) {
                return parse_coordinate(f.first, f.last).status != number_status::not_a_number;
            });
            if (number != fields.end())
                throw input_error(in.name(), where,
                                  "--columns chooses columns by name, but the first row holds the number " +
                                      quoted_token(number->first, number->last) + ", not a header");
            if (const char* c = control_character(q, eol))
                throw input_error(
                    in.name(), where,
                    "control character " + quoted_token(c, c + 1) + " in the first row: binary data, not a text cloud");
            for (const std::string& name : names) {
                // fields.size() stands for "not found yet". The search goes on after a match so
                // that a name occurring twice in the header is refused rather than settled by
                // position.
                std::size_t found = fields.size();
                for (std::size_t i = 0; i < fields.size(); ++i)
                    if (same_column_name(std::string(fields[i].first, fields[i].last), name)) {
                        if (found != fields.size())
                            throw input_error(in.name(), where,
                                              "the header row names two columns " +
                                                  quoted_token(name.data(), name.data() + name.size()));
                        found = i;
                    }
                if (found == fields.size())
                    throw input_error(in.name(), where,
                                      "the header row has no column " +
                                          quoted_token(name.data(), name.data() + name.size()) + " (--columns)");
                // Indices follow the order of the names: with the header x,y,intensity,z the names
                // z,x give columns 3 and 0, and widest becomes 4.
                columns.push_back(found);
            }
            widest = *std::max_element(columns.begin(), columns.end()) + 1;
            continue;
        }

        // The coordinates: every field, or the chosen ones that the row holds.
        selected.clear();
        if (columns.empty())
            selected = fields;
        else
            for (const std::size_t c : columns)
                if (c < fields.size()) selected.push_back(fields[c]);

        if (!seen_content) {
            seen_content = true;
            // A first row without a single number where coordinates belong is a header,
            // when it is text.
            const bool any_number = std::any_of(selected.begin(), selected.end(), [](const field& f) {
                return parse_coordinate(f.first, f.last).status != number_status::not_a_number;
            });
            if (!any_number) {
                if (const char* c = control_character(q, eol))
                    throw input_error(in.name(), where,
                                      "control character " + quoted_token(c, c + 1) +
                                          " in the first row: binary data, not a text cloud");
                continue;
            }
        }
        if (!columns.empty()) {
            // With chosen columns, rows may differ in width as long as each reaches the highest
            // one.
            if (fields.size() < widest)
                throw input_error(in.name(), where,
                                  columns_text(fields.size()) + ", but --columns " +
                                      (names.empty() ? column_list(columns) : join(names)) + " needs " +
                                      std::to_string(widest));
            dimension = columns.size();
        } else if (dimension == 0) {
            // A dimension of 0 means that no data row has been accepted, so this row sets the
            // width for the rest.
            if (fields.size() < 2)
                throw input_error(in.name(), where,
                                  "1 column, expected at least 2 (separate columns by commas, semicolons, spaces "
                                  "or tabs)");
            if (fields.size() > widest_text_row) throw input_error(in.name(), where, too_wide(fields.size()));
            dimension = fields.size();
        } else if (fields.size() != first_row_width) {
            throw input_error(in.name(), where,
                              columns_text(fields.size()) + ", expected " + std::to_string(first_row_width) +
                                  " (as on line " + std::to_string(first_row_line) +
                                  "; --columns picks the coordinates out of wider rows)");
        }
        // Zero stands for no data row so far; a skipped header never gets here, so messages refer
        // to the first real row.
        if (first_row_line == 0) {
            first_row_line = lines.number();
            first_row_width = fields.size();
        }
        row.clear();
        for (std::size_t c = 0; c < selected.size(); ++c) {
            const field& f = selected[c];
            // The origin goes by the coordinate's position in the point, not by its column in the
            // file: with columns 3,4,5 the field from column 3 is offset by origin_of(0).
            const parsed_number parsed = parse_coordinate(f.first, f.last, options.origin_of(c));
            if (parsed.status != number_status::ok) {
                // Messages count columns from 1 while --columns counts from 0, so a fault in
                // column 3 of the list is reported as "column 4".
                const std::size_t column = columns.empty() ? c : columns[c];
                // In "1,5;2,5" the semicolon makes "1,5" a single field; the comma in it then adds
                // the hint about decimal points.
                const bool decimal_comma = semicolons && std::find(f.first, f.last, ',') != f.last;
                throw input_error(in.name(), where,
                                  "column " + std::to_string(column + 1) + ": " +
                                      number_problem(parsed, f.first, f.last) +
                                      (decimal_comma ? " (write decimals with a point)" : ""));
            }
            row.push_back(parsed.value);
        }
        // The row is appended only after all its fields have parsed.
        coordinates.append(row.data(), row.size());
    }
    // Reached by an empty input and also by one that holds just comments or a header.
    if (coordinates.size() == 0) throw input_error(in.name(), "", "no points");
    return coordinates.take(dimension);
}

}  // namespace quorix_tools
