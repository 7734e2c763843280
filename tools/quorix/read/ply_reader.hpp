// PLY clouds: ASCII, binary little-endian or binary big-endian; vertex x and y (and
// z) of any scalar type (char, uchar, short, ushort, int, uint, float, double, or the
// int8 .. float64 names). Other vertex properties, lists and other elements are
// skipped, but every row must hold exactly what the header declares, and nothing may
// follow the last element except blank lines (ASCII).
#ifndef QUORIX_TOOLS_READ_PLY_READER_HPP
#define QUORIX_TOOLS_READ_PLY_READER_HPP

#include <string>

#include "read/point_cloud.hpp"

namespace quorix_tools {

// Parses a PLY image held in memory; `name` is used in messages. Throws input_error
// naming the header line or the body's byte offset (binary) or line (ASCII) of the
// fault.
point_cloud parse_ply(const std::string& name, const std::string& bytes);

}  // namespace quorix_tools

#endif
