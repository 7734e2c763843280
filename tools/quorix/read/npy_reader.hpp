// NumPy .npy clouds: 2-D arrays of little-endian float32 or float64 in C order, one
// point per row.
#ifndef QUORIX_TOOLS_READ_NPY_READER_HPP
#define QUORIX_TOOLS_READ_NPY_READER_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "read/point_cloud.hpp"

namespace quorix_tools {

// Throws input_error naming the byte offset of the fault.
// What an .npy header says of the array after it.
struct npy_layout {
    std::size_t data_offset = 0;  // where the array's data starts
    std::size_t item_size = 0;    // 4 (float32) or 8 (float64)
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
};

// Reads the header at the start of `bytes`, which must hold all of it but need not
// hold the data. Throws input_error.
npy_layout parse_npy_header(const std::string& name, const std::string& bytes);

point_cloud parse_npy(const std::string& name, const std::string& bytes);

}  // namespace quorix_tools

#endif
