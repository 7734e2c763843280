// What an index file keeps beside its tree for the program: the settings the tree was
// built with that its header does not name, so that queries against the saved tree
// write the rows a build from the cloud would. They live in the file's metadata
// section as one JSON object (docs/index_format.md), the one the Python package writes
// with the program's name in "saved_by":
//
//     {"saved_by":"quorix index","version":1,"n":1000,"m":3,"leaf_size":32,
//      "policy":"balanced","origin":[650000,5200000,0],"boxsize":null}
//
// The program reads the objects of both savers: the Python package's names the
// points' origin and leaf size the same way.
#ifndef QUORIX_TOOLS_RUN_INDEX_SETTINGS_HPP
#define QUORIX_TOOLS_RUN_INDEX_SETTINGS_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace quorix_tools {

// The "saved_by" of the files the index command writes, and of the Python package's.
constexpr const char* program_saver = "quorix index";
constexpr const char* python_saver = "quorix.KdTree";

struct index_settings {
    std::string saved_by;  // empty: the metadata records no settings (the library's save_tree writes none)
    std::size_t points = 0;
    std::size_t dimension = 0;  // the cloud's: 2 for a 2-D cloud kept as 3-D points with z = 0
    std::size_t leaf_size = 0;
    std::string policy;
    std::vector<double> origin;  // subtracted from the coordinates before rounding; empty: none
    bool periodic = false;       // a periodic box (the Python package's), which the program cannot query
};

// The metadata text for `settings`: the JSON object above, on one line.
std::string index_metadata(const index_settings& settings);

// The settings in an index file's metadata. Metadata that is not such a JSON object
// naming one of the two savers gives settings with an empty saved_by; an object that
// names one but lacks a setting or holds one of the wrong type throws input_error,
// naming `file`.
index_settings read_index_settings(const std::string& file, const std::string& metadata);

}  // namespace quorix_tools

#endif
