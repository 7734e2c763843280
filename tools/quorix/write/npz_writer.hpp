// Results as a NumPy archive (.npz, read by numpy.load): a zip of .npy arrays, stored
// uncompressed as numpy.savez does.
//
//   k-nearest: indices (int64) and squared_distances (float32), query count x width,
//              and counts (int64, one per query). Slots past a query's count hold the
//              cloud's point count and +inf.
//   sphere:    offsets (int64, query count + 1), indices (int64) and squared_distances
//              (float32): query q's records are [offsets[q], offsets[q + 1]).
//
// A zip holds one array after another, each whole, while the rows arrive query by
// query: indices and distances wait in nameless temporary files beside the output
// (spool_file.hpp), counts in memory (8 bytes a query), until finish() writes the
// archive. Every entry is dated 1980-01-01, so that the same results make the same
// bytes.
#ifndef QUORIX_TOOLS_WRITE_NPZ_WRITER_HPP
#define QUORIX_TOOLS_WRITE_NPZ_WRITER_HPP

#include <memory>
#include <string>

#include "write/result_writer.hpp"

namespace quorix_tools {

// `path` names the output in messages and places the temporary files.
std::unique_ptr<result_writer> make_npz_writer(output_file& out, const std::string& path, const result_shape& shape);

}  // namespace quorix_tools

#endif
