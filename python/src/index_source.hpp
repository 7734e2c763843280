// Index files (Quorix::save_tree's, docs/index_format.md) opened as a Python tree:
// the header read first, so that the package can read its metadata (the cloud's
// dimension, origin, leaf size) before the tree is made.
//
// Errors: OSError when the file cannot be read (no such file, a directory, no
// permission), ValueError with the library's message when it is not a sound index
// file (not an index, damaged, truncated, another version or byte order, a tree of a
// type the package cannot query).
#ifndef QUORIX_PYTHON_INDEX_SOURCE_HPP
#define QUORIX_PYTHON_INDEX_SOURCE_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include <quorix/index_file.hpp>

#include "tree_core.hpp"

namespace quorix_python {

// An index file to open: its header, read and checked, and its bytes, mapped when the
// tree is opened or held in memory.
class index_source {
public:
    // The file at `path` (its name as the file system's bytes), mapped when `map`,
    // else read whole.
    static std::unique_ptr<index_source> from_file(const std::string& path, bool map);
    // The bytes of an index file (bytes, or any buffer of bytes), copied.
    static std::unique_ptr<index_source> from_buffer(const py::buffer& bytes);

    // The header: format version, point type, dimension, policy, child order, counts,
    // file size, and the metadata section (bytes).
    py::dict info() const;

    // The tree, checked as Quorix::open_tree checks it (`verify`: the checksum of every
    // byte too), for a caller's cloud of `dimension` coordinates (fewer than the file's
    // for a 2-D cloud held as 3-D points) moved by minus `origin` (None or dimension
    // float64 coordinates). Bytes held in memory go to the tree, so once only.
    std::unique_ptr<tree_core> open(std::size_t dimension, const py::object& origin, bool verify);

private:
    index_source() = default;

    std::string name_;  // the path, or what stands for the bytes in messages
    bool mapped_ = false;
    bool opened_ = false;
    std::vector<unsigned char> bytes_;  // when not mapped
    Quorix::IndexFileInfo info_;
};

}  // namespace quorix_python

#endif
