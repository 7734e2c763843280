// XYZ/CSV text clouds: one point per row, 2 or more columns separated by commas,
// spaces or tabs, or by semicolons on a row that holds one; lines starting with # are
// comments; the first row may be a header; a UTF-8 byte-order mark is skipped.
#ifndef QUORIX_TOOLS_READ_TEXT_READER_HPP
#define QUORIX_TOOLS_READ_TEXT_READER_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "read/point_cloud.hpp"

namespace quorix_tools {

// `columns`: the 0-based columns holding the coordinates (empty: all, and every row
// must have as many as the first). Throws input_error naming the line (and column)
// of the fault.
point_cloud parse_text(const std::string& name, const std::string& bytes, const std::vector<std::size_t>& columns = {});

}  // namespace quorix_tools

#endif
