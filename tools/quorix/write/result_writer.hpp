// The forms the results are written in, chosen by --format or by the output file's
// extension (case aside):
//
//   .npz  a NumPy archive of arrays. k-nearest searches: `indices` (int64) and
//         `squared_distances` (float32), both query count x width, and `counts` (int64,
//         one per query); slots past a query's count hold the cloud's point count and
//         +inf. Sphere searches: `offsets` (int64, query count + 1) and `indices` and
//         `squared_distances`, query q's records at [offsets[q], offsets[q + 1]).
//   .npy  one NumPy array of records, one per CSV row in the same order, with fields
//         query, rank, index (int64) and squared_distance (float32).
//   .csv, .txt  CSV text, "query,rank,index,squared_distance" (also on standard output).
//
// Formatting is split from writing so that it runs on the threads that search:
// encode() turns a run of found rows into bytes on any thread, and write() appends
// them to the output, run after run in query order, on one thread.
#ifndef QUORIX_TOOLS_WRITE_RESULT_WRITER_HPP
#define QUORIX_TOOLS_WRITE_RESULT_WRITER_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "write/found_rows.hpp"
#include "write/output_file.hpp"

namespace quorix_tools {

enum class output_format { csv, npy, npz };

// By extension, case aside: .npz, .npy, .csv or .txt; standard output ("" or "-") is
// CSV. Nothing for any other name: the caller asks for the format to be named.
std::optional<output_format> output_format_of(const std::string& output_path);

// A --format value: "csv", "npy" or "npz".
std::optional<output_format> output_format_named(const std::string& name);

// What the writers need to know before the first row.
struct result_shape {
    std::uint64_t query_count = 0;
    std::uint64_t point_count = 0;  // the index that fills empty k-nearest slots
    // k-nearest searches: at most row_width records a query, the width of the NumPy
    // rows. Sphere searches: any number a query.
    bool fixed_width = false;
    std::uint64_t row_width = 0;
    // The rows' distances are plain distances, not their squares (--distances plain):
    // the column, field or array is then called distance(s) instead of squared_distance(s).
    bool plain_distances = false;
};

// A run of rows in the writer's form, made by encode() and consumed by write().
struct encoded_rows {
    std::string bytes;                  // the rows (.npz: the indices)
    std::string squared_distances;      // .npz only: the distances, stored apart
    std::vector<std::uint64_t> counts;  // .npz only: records per query
    std::uint64_t records = 0;
};

class result_writer {
public:
    virtual ~result_writer() = default;
    // Safe to call from several threads at once: reads only the writer's settings.
    virtual void encode(const found_rows& rows, encoded_rows& out) const = 0;
    // The next run of rows, in query order. Throws output_error.
    virtual void write(encoded_rows& rows) = 0;
    // After the last run: completes and commits the output. Throws output_error.
    virtual void finish() = 0;
};

// A writer of `format` into `out`, which must outlive it; `path` is the output's path,
// for messages and for the temporary files of .npz archives.
std::unique_ptr<result_writer> make_result_writer(output_format format, output_file& out, const std::string& path,
                                                  const result_shape& shape);

}  // namespace quorix_tools

#endif
