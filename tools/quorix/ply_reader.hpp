// PLY clouds: ASCII or binary little-endian, vertex x and y (and z) of type float or
// double. Other vertex properties, lists and other elements are skipped.
#ifndef QUORIX_TOOLS_PLY_READER_HPP
#define QUORIX_TOOLS_PLY_READER_HPP

#include <string>

#include "point_cloud.hpp"

namespace quorix_tools {

// Throws input_error naming the header line or the body's byte offset (binary) or
// line (ASCII) of the fault.
point_cloud read_ply(const std::string& path);

// Parses a PLY image held in memory; `name` is used in messages.
point_cloud parse_ply(const std::string& name, const std::string& bytes);

}  // namespace quorix_tools

#endif
