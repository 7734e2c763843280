// NumPy .npy clouds: 2-D arrays of little-endian float32 or float64 in C order, one
// point per row, read as they arrive. The shape the header announces is checked
// against the file's size before memory is set aside for it; a stream's values are
// kept as they come, so a header's word never allocates anything.
#ifndef QUORIX_TOOLS_READ_NPY_READER_HPP
#define QUORIX_TOOLS_READ_NPY_READER_HPP

#include <cstddef>
#include <vector>

#include "read/input_stream.hpp"
#include "read/point_cloud.hpp"

namespace quorix_tools {

// True when `data` starts with the magic every .npy file starts with, "\x93NUMPY".
bool has_npy_magic(const char* data, std::size_t size) noexcept;

// `columns`: the 0-based columns holding the coordinates, in this order (empty: all).
// Throws input_error naming the byte offset of the fault, and the 1-based row and
// column of a bad value.
// `origin`: subtracted from each coordinate before it is rounded to a float.
point_cloud read_npy(input_stream& in, const std::vector<std::size_t>& columns = {},
                     const std::vector<double>& origin = {});

}  // namespace quorix_tools

#endif
