// XYZ/CSV text clouds: one point per row, 2 or more columns separated by commas,
// spaces or tabs; lines starting with # are comments; the first row may be a header.
#ifndef QUORIX_TOOLS_TEXT_READER_HPP
#define QUORIX_TOOLS_TEXT_READER_HPP

#include <string>

#include "point_cloud.hpp"

namespace quorix_tools {

// Throws input_error naming the line (and column) of the fault.
point_cloud read_text(const std::string& path);

point_cloud parse_text(const std::string& name, const std::string& bytes);

}  // namespace quorix_tools

#endif
