/*
 * Reads a cloud from a stream by looking at its first bytes, refusing options that the format
 * found cannot honour, and passing the stream to that format's reader. The overloads for a path
 * and for memory only build the stream and then call the stream overload, so all sources share one
 * path. Afterwards the result is labelled with its format and with the origin that was subtracted.
 * Faults are thrown as input_error.
 */
#include "read/read_cloud.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "read/cloud_format.hpp"
#include "read/las_reader.hpp"
#include "read/npy_reader.hpp"
#include "read/pcd_reader.hpp"
#include "read/ply_reader.hpp"
#include "read/text_reader.hpp"

namespace quorix_tools {

point_cloud read_cloud(input_stream& in, const read_options& options) {
    // A short stream yields fewer bytes than asked for, and a longer buffer is capped to the size
    // of the magic. Nothing is consumed here, so the chosen reader meets these bytes again.
    const std::size_t head = std::min(in.fill(format_magic_size), format_magic_size);
    // A tree saved by quorix index, where points are asked for (query points, standard
    // input, quorix index itself): named for what it is rather than misread as text.
    if (head == format_magic_size && std::memcmp(in.data(), "QORXTREE", format_magic_size) == 0)
        throw input_error(in.name(), "",
                          "a Quorix index file, not a cloud: the query commands take it as their cloud or "
                          "with --index");
    const cloud_format format = format_of(in.name(), in.data(), head);
    point_cloud cloud;
    switch (format) {
        case cloud_format::ply:
            if (options.chooses_columns())
                throw input_error(in.name(), "",
                                  "--columns applies to text and .npy files (a PLY file's coordinates are its "
                                  "vertex properties x, y and z)");
            cloud = read_ply(in, options.origin);
            break;
        case cloud_format::npy:
            // Only names are refused; column numbers are passed on to read_npy.
            if (!options.column_names.empty())
                throw input_error(in.name(), "",
                                  "--columns chooses by name, but a .npy file's columns have none: give their "
                                  "0-based numbers");
            cloud = read_npy(in, options.columns, options.origin);
            break;
        case cloud_format::las:
            if (options.chooses_columns())
                throw input_error(in.name(), "",
                                  "--columns does not apply to LAS files (their coordinates are X, Y and Z)");
            cloud = read_las(in, options.origin);
            break;
        case cloud_format::pcd: cloud = read_pcd(in, options); break;
        case cloud_format::text: cloud = read_text(in, options); break;
    }
    cloud.format = std::string(format_name(format)) + (in.gzipped() ? ", gzip-compressed" : "");
    // An origin set by the reader itself is kept, and the one from the options is recorded only
    // when the reader left none.
    if (cloud.origin.empty()) cloud.origin = options.origin;
    return cloud;
}

// An empty origin passes for any dimension. Two values for three-dimensional points give "--origin
// gives 2 coordinates, the points have 3". read_cloud does not make this check itself, so it is up
// to the caller.
void check_origin(const std::string& name, const point_cloud& cloud, const read_options& options) {
    if (!options.origin.empty() && options.origin.size() != cloud.dimension)
        throw input_error(name, "",
                          "--origin gives " + std::to_string(options.origin.size()) + " coordinate" +
                              (options.origin.size() == 1 ? "" : "s") + ", the points have " +
                              std::to_string(cloud.dimension));
}

point_cloud read_cloud(const std::string& path, const read_options& options) {
    const std::unique_ptr<input_stream> in = input_stream::open_file(path);
    // Passing the dereferenced stream selects the stream overload, so this does not call itself.
    return read_cloud(*in, options);
}

point_cloud parse_cloud(const std::string& name, const std::string& bytes, const read_options& options,
                        std::size_t piece) {
    const std::unique_ptr<input_stream> in = input_stream::over_memory(name, bytes.data(), bytes.size(), piece);
    return read_cloud(*in, options);
}

}  // namespace quorix_tools
