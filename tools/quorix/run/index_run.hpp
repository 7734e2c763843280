// quorix index: reads a cloud as the query commands do, builds the tree they would
// build over it and saves it to an index file, written whole or not at all like every
// output (write/output_file.hpp), with the settings a query needs beside it
// (index_settings.hpp).
#ifndef QUORIX_TOOLS_RUN_INDEX_RUN_HPP
#define QUORIX_TOOLS_RUN_INDEX_RUN_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include <quorix/build_options.hpp>

#include "read/read_options.hpp"

namespace quorix_tools {

struct index_request {
    std::string cloud_path;
    std::string output_path;  // a file: an index is mapped when opened, so never standard output
    bool force = false;       // replace an output file the caller may not write
    read_options reading;
    std::string policy;  // a split policy's name; empty: Quorix::default_split_policy
    std::size_t leaf_size = Quorix::default_max_leaf_size;
    unsigned threads = 1;
};

struct index_summary {
    std::size_t points = 0;
    std::uint64_t bytes = 0;
};

// Reads, builds and saves. Throws input_error, output_error, usage_error.
index_summary save_index(const index_request& request);

}  // namespace quorix_tools

#endif
