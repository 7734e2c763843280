// LAS point clouds (versions 1.0 to 1.4, uncompressed, point formats 0 to 10): the X, Y
// and Z of every point record, as integers times the header's scale plus its offset.
//
// Coordinates are kept as floats. Where the header's bounds reach beyond +-65536 on an
// axis (map projections: metres from a far origin), the header's minimum on that axis,
// rounded down to a whole unit, is subtracted first (in double precision), so that a
// float keeps the coordinate to within the extent of the cloud times 2^-24 (0.6 mm
// over 10 km); the origin is reported in the cloud. Compressed LAS (LAZ) is refused by
// its point format's compression bits, with how to decompress it. Variable-length
// records are skipped, and whatever follows the points (extended records) is not read.
#ifndef QUORIX_TOOLS_READ_LAS_READER_HPP
#define QUORIX_TOOLS_READ_LAS_READER_HPP

#include <cstddef>
#include <vector>

#include "read/input_stream.hpp"
#include "read/point_cloud.hpp"

namespace quorix_tools {

// True when `data` starts with "LASF".
bool has_las_magic(const char* data, std::size_t size) noexcept;

// `origin`: subtracted from each coordinate instead of the one the header suggests
// (query points read for a cloud); empty: the header's, as above. Throws input_error
// naming the byte offset of the fault, and the 1-based point of a bad value.
point_cloud read_las(input_stream& in, const std::vector<double>& origin = {});

}  // namespace quorix_tools

#endif
