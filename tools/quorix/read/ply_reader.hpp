// PLY clouds: ASCII, binary little-endian or binary big-endian; vertex x and y (and
// z) of any scalar type (char, uchar, short, ushort, int, uint, float, double, or the
// int8 .. float64 names). Other vertex properties, lists and other elements are
// skipped, but every row must hold exactly what the header declares, and nothing may
// follow the last element except blank lines (ASCII).
//
// The body is read as it arrives. A vertex count the header announces is checked
// against the file's size before memory is set aside for it; a stream's vertices are
// kept as they come, so a header's word never allocates anything.
#ifndef QUORIX_TOOLS_READ_PLY_READER_HPP
#define QUORIX_TOOLS_READ_PLY_READER_HPP

#include <vector>

#include "read/input_stream.hpp"
#include "read/point_cloud.hpp"

namespace quorix_tools {

// Throws input_error naming the header line, or the body's byte offset (binary) or
// line (ASCII), of the fault; items are counted from 1 ("vertex 1 of 3").
// `origin`: subtracted from each coordinate before it is rounded to a float.
point_cloud read_ply(input_stream& in, const std::vector<double>& origin = {});

}  // namespace quorix_tools

#endif
