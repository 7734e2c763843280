// PCD point clouds (the point cloud library's format, versions 0.5 to 0.7): a text
// header of FIELDS, SIZE, TYPE, COUNT, WIDTH, HEIGHT, POINTS and DATA, then the points
// as ASCII rows, binary records, or binary_compressed: the fields stored one after
// another (all x, then all y, ...) and LZF-compressed as one block.
//
// The coordinates are the fields x, y and, where there is one, z, or the fields that
// --columns names; each must hold one value a point (COUNT 1). Values of any PCD type
// (I, U or F of 1 to 8 bytes) are rounded to the nearest float. Sizes the header
// announces are checked against the file before anything is set aside for them, and a
// compressed block's announced size against what the compression can yield from the
// bytes present.
#ifndef QUORIX_TOOLS_READ_PCD_READER_HPP
#define QUORIX_TOOLS_READ_PCD_READER_HPP

#include <cstddef>
#include <cstdint>

#include "read/input_stream.hpp"
#include "read/point_cloud.hpp"
#include "read/read_options.hpp"

namespace quorix_tools {

// True when `data` starts as a PCD header does: "# .PCD" or "VERSION".
bool has_pcd_magic(const char* data, std::size_t size) noexcept;

// Throws input_error naming the header line, the body's line (ASCII) or byte offset.
point_cloud read_pcd(input_stream& in, const read_options& options = {});

// LZF decompression of [in, in + in_size) into exactly `out_size` bytes at `out`: the
// position of the fault in `in` when the data is malformed or yields another size,
// `in_size` when it is whole.
std::size_t lzf_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                           std::string& fault);

}  // namespace quorix_tools

#endif
