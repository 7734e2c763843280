// How to read a cloud, beyond what the file itself says, and the --columns list that
// chooses its coordinates.
#ifndef QUORIX_TOOLS_READ_READ_OPTIONS_HPP
#define QUORIX_TOOLS_READ_READ_OPTIONS_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace quorix_tools {

struct read_options {
    // The 0-based columns of a text or .npy file that hold the coordinates, in this
    // order; empty: every column. Text columns not listed are not read at all.
    std::vector<std::size_t> columns;
    // Or the columns by the names a text file's header row gives them, in this order.
    std::vector<std::string> column_names;

    // Subtracted from each coordinate (in double precision, before it is rounded to a
    // float): the origin of the cloud that query points are read for. Empty: none.
    std::vector<double> origin;

    bool chooses_columns() const noexcept { return !columns.empty() || !column_names.empty(); }
    double origin_of(std::size_t coordinate) const noexcept {
        return coordinate < origin.size() ? origin[coordinate] : 0.0;
    }
};

// Parses "0,1,2" into `options.columns`, or "x,y,z" into `options.column_names` (a list
// of names where any entry is not a number); false with `problem` set when the list is
// malformed or names a column twice.
bool parse_column_list(const std::string& text, read_options& options, std::string& problem);

// Parses --origin's value: "auto" (empty `options.origin`: a LAS file's own where its
// bounds are large, none otherwise) or finite numbers separated by commas, one per
// coordinate; false with `problem` set otherwise.
bool parse_origin(const std::string& text, read_options& options, std::string& problem);

// Whether `header` (a header row's field, quotes and case aside) is `name`.
bool same_column_name(const std::string& header, const std::string& name);

}  // namespace quorix_tools

#endif
