// XYZ/CSV text clouds: one point per row, 2 or more columns separated by commas,
// spaces or tabs, or by semicolons on a row that holds one; lines starting with # are
// comments; the first row may be a header; a UTF-8 byte-order mark is skipped.
//
// Rows are parsed as they arrive. Limits that keep a file that is not a text cloud from
// being read whole: a line holds at most `longest_text_line` bytes and no NUL byte, a
// header row no control characters, and a row at most `widest_text_row` coordinates
// unless --columns chooses them.
#ifndef QUORIX_TOOLS_READ_TEXT_READER_HPP
#define QUORIX_TOOLS_READ_TEXT_READER_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "read/input_stream.hpp"
#include "read/point_cloud.hpp"
#include "read/read_options.hpp"

namespace quorix_tools {

constexpr std::size_t longest_text_line = std::size_t{1} << 20;
constexpr std::size_t widest_text_row = 64;

// options.columns: the 0-based columns holding the coordinates; or options.column_names:
// their names in the header row, which must then be the first row. Neither: every
// column, and every row must have as many as the first. Throws input_error naming the
// line (and the 1-based column) of the fault.
point_cloud read_text(input_stream& in, const read_options& options = {});

}  // namespace quorix_tools

#endif
