// The header of a NumPy .npy file (format version 1.0): magic, header length and the
// dictionary of dtype, order and shape, padded so the data starts on a 64-byte
// boundary. Numbers are stored in the machine's byte order, which the dtype names.
#ifndef QUORIX_TOOLS_WRITE_NPY_HEADER_HPP
#define QUORIX_TOOLS_WRITE_NPY_HEADER_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorix_tools {

// dtype strings in the machine's byte order: "<i8", "<f4" on little-endian machines.
std::string npy_int64();
std::string npy_float32();

// `descr` is a dtype as NumPy writes it ("'<i8'", or a list of fields for records),
// already quoted. With `fixed_length` non-zero, the header is padded to that many
// bytes (a multiple of 64, enough for any shape), so that it can be rewritten in place
// once the shape is known.
std::string npy_header(const std::string& descr, const std::vector<std::uint64_t>& shape, std::size_t fixed_length = 0);

}  // namespace quorix_tools

#endif
