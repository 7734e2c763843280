// NumPy .npy clouds: 2-D arrays of little-endian float32 or float64 in C order, one
// point per row. The header is parsed here only, for the image held in memory and for
// the file read straight into a cloud alike.
#ifndef QUORIX_TOOLS_READ_NPY_READER_HPP
#define QUORIX_TOOLS_READ_NPY_READER_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "read/point_cloud.hpp"

namespace quorix_tools {

// True when `bytes` starts with the magic every .npy file starts with, "\x93NUMPY".
bool has_npy_magic(const std::string& bytes) noexcept;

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

// Throws input_error naming the byte offset of the fault.
point_cloud parse_npy(const std::string& name, const std::string& bytes);

// A plain float32 .npy file read straight into the cloud's coordinates, without
// holding the file's image beside them: the common case, and the one worth the
// shortcut. False, with nothing reported, for any other file or anything amiss; the
// general reader then reads it again and says what is wrong.
bool read_float32_npy(const std::string& path, point_cloud& cloud);

}  // namespace quorix_tools

#endif
