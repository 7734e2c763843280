// Index files opened as Python trees: the header first (index_source::info, whose
// metadata the package reads), then the tree of the type the header names.
#include "index_source.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <sys/stat.h>

#include <quorix/tree_types.hpp>

#include "point_arrays.hpp"
#include "python_errors.hpp"
#include "tree_core_builders.hpp"

namespace quorix_python {

namespace {

// The name an index file's header gives the point type P.
template <class P>
constexpr const char* point_type_name() noexcept {
    if constexpr (std::is_same_v<P, Quorix::vector4f<2>>) return "vector2f";
    if constexpr (std::is_same_v<P, Quorix::vector4f<3>>) return "vector3f";
    return "vectorNf";
}

// The size of the regular file at `path`; OSError if it is none or cannot be reached.
std::size_t regular_file_size(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) raise_os_error(errno, path);
    if (S_ISDIR(status.st_mode)) raise_os_error(EISDIR, path);
    if (!S_ISREG(status.st_mode)) raise_error(PyExc_OSError, path + ": not a regular file");
    return static_cast<std::size_t>(status.st_size);
}

// The whole file, read without the GIL; OSError when it cannot be.
std::vector<unsigned char> read_file(const std::string& path) {
    const std::size_t expected = regular_file_size(path);
    std::vector<unsigned char> bytes;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            error = errno;
        } else {
            // The size first, and the rest should the file have grown since.
            bytes.resize(expected);
            std::size_t size = std::fread(bytes.data(), 1, expected, file);
            if (size == expected) {
                unsigned char piece[1 << 16];
                std::size_t more;
                while ((more = std::fread(piece, 1, sizeof piece, file)) != 0)
                    bytes.insert(bytes.end(), piece, piece + more);
            } else {
                bytes.resize(size);
            }
            if (std::ferror(file)) error = errno != 0 ? errno : EIO;
            std::fclose(file);
        }
    }
    if (error != 0) raise_os_error(error, path);
    return bytes;
}

template <class Fn, class... Trees>
void for_each_tree(Fn&& fn, Quorix::type_list<Trees...>) {
    (fn(Quorix::type_tag<Trees>{}), ...);
}

}  // namespace

std::unique_ptr<index_source> index_source::from_file(const std::string& path, bool map) {
    std::unique_ptr<index_source> source(new index_source());
    source->name_ = path;
    source->mapped_ = map;
    try {
        if (map) {
            regular_file_size(path);
            source->info_ = Quorix::read_index_info(path);
        } else {
            source->bytes_ = read_file(path);
            source->info_ = Quorix::read_index_info(source->bytes_, path);
        }
    } catch (const Quorix::index_file_error& error) {
        raise_error(PyExc_ValueError, error.what());
    }
    return source;
}

std::unique_ptr<index_source> index_source::from_buffer(const py::buffer& bytes) {
    const py::buffer_info buffer = bytes.request();
    if (buffer.itemsize != 1 || buffer.ndim != 1 || buffer.strides[0] != 1)
        throw py::value_error("index bytes must be a contiguous buffer of bytes");
    std::unique_ptr<index_source> source(new index_source());
    source->name_ = "index bytes";
    const auto* data = static_cast<const unsigned char*>(buffer.ptr);
    source->bytes_.assign(data, data + buffer.size);
    try {
        source->info_ = Quorix::read_index_info(source->bytes_, source->name_);
    } catch (const Quorix::index_file_error& error) {
        raise_error(PyExc_ValueError, error.what());
    }
    return source;
}

py::dict index_source::info() const {
    py::dict info;
    info["format_version"] = info_.format_version;
    info["point_type"] = info_.point_type;
    info["dimension"] = info_.dimension;
    info["policy"] = info_.policy;
    info["child_order"] = info_.child_order;
    info["point_count"] = info_.point_count;
    info["inner_nodes"] = info_.inner_nodes;
    info["leaves"] = info_.leaves;
    info["wide_links"] = info_.wide_links;
    info["file_bytes"] = info_.file_bytes;
    info["metadata"] = py::bytes(info_.metadata);
    return info;
}

std::unique_ptr<tree_core> index_source::open(std::size_t dimension, const py::object& origin, bool verify) {
    if (opened_ && !mapped_) throw py::value_error("these index bytes have been opened already");
    // The caller's dimension: the file's, or 2 for a 2-D cloud held as 3-D points.
    if (!(dimension == info_.dimension || (info_.point_type == "vector3f" && dimension == 2)))
        raise_error(PyExc_ValueError, name_ + ": a tree of " + std::to_string(info_.dimension) +
                                          "-D points cannot serve a cloud of " + std::to_string(dimension) +
                                          " coordinates");
    const std::vector<double> shift = checked_origin(origin, dimension);
    std::unique_ptr<tree_core> core;
    bool found = false;
    try {
        for_each_tree(
            [&](auto tag) {
                using Tree = typename decltype(tag)::type;
                using P = typename Tree::point_type;
                using Policy = typename Tree::split_policy;
                if (found || info_.point_type != point_type_name<P>() ||
                    info_.policy != Quorix::split_policy_name<Policy>)
                    return;
                found = true;
                core = open_typed_tree_core<Tree>(name_, mapped_ ? nullptr : &bytes_, dimension, shift, verify);
            },
            Quorix::sphere_tree_types{});
    } catch (const Quorix::index_file_error& error) {
        raise_error(PyExc_ValueError, error.what());
    }
    opened_ = true;
    if (!found)
        raise_error(PyExc_ValueError, name_ + ": holds a tree of " + info_.point_type + " points split by \"" +
                                          info_.policy + "\", which the Python package cannot query");
    // The header read first and the file mapped since must be one file (not one
    // replaced in between).
    if (core->size() != info_.point_count || core->node_count() != info_.inner_nodes + info_.leaves)
        raise_error(PyExc_ValueError, name_ + ": the file changed while it was being opened");
    return core;
}

}  // namespace quorix_python
