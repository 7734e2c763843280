// NumPy .npy clouds: 2-D arrays of little-endian float32 or float64 in C order, one
// point per row.
#ifndef QUORIX_TOOLS_NPY_READER_HPP
#define QUORIX_TOOLS_NPY_READER_HPP

#include <string>

#include "point_cloud.hpp"

namespace quorix_tools {

// Throws input_error naming the byte offset of the fault.
point_cloud parse_npy(const std::string& name, const std::string& bytes);

}  // namespace quorix_tools

#endif
