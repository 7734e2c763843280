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
};

// Parses "0,1,2" into `columns`; false with `problem` set when the list is malformed
// or names a column twice.
bool parse_column_list(const std::string& text, std::vector<std::size_t>& columns, std::string& problem);

}  // namespace quorix_tools

#endif
