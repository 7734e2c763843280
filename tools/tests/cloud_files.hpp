// Writes small clouds in every format the tool reads, runs the tool, and parses its
// CSV output: shared by the reader and command-line tests.
#ifndef QUORIX_TOOLS_TESTS_CLOUD_FILES_HPP
#define QUORIX_TOOLS_TESTS_CLOUD_FILES_HPP

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <zlib.h>

#include "read/point_cloud.hpp"

namespace quorix_tools_test {

using quorix_tools::point_cloud;

inline std::string shortest(float v) {
    char buffer[32];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(static_cast<const char*>(buffer), end);
}

// A cloud with fixed seed: coordinates on a coarse grid (many ties and duplicates)
// or uniform in [-50, 50).
inline point_cloud make_cloud(std::size_t count, std::size_t dimension, std::uint32_t seed, bool grid) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-50.0f, 50.0f);
    point_cloud cloud;
    cloud.dimension = dimension;
    for (std::size_t i = 0; i < count * dimension; ++i)
        cloud.coordinates.push_back(grid ? static_cast<float>(rng() % 8) : uniform(rng));
    return cloud;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Text with the given separator, optionally a header row and comment lines.
inline std::string xyz_text(const point_cloud& c, const std::string& separator, bool header = false) {
    std::string s = "# generated\n";
    if (header) {
        for (std::size_t k = 0; k < c.dimension; ++k) s += (k ? separator : "") + std::string("c") + std::to_string(k);
        s += "\n";
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
        for (std::size_t k = 0; k < c.dimension; ++k) s += (k ? separator : "") + shortest(c.point(i)[k]);
        s += i % 7 == 3 ? "\r\n# a comment between rows\n\n" : "\n";
    }
    return s;
}

template <class T>
void append_raw(std::string& s, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    s.append(b, sizeof(T));
}

// T in the byte order of a binary PLY body.
template <class T>
void append_ordered(std::string& s, T v, bool big_endian) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big_endian)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    s.append(b, sizeof(T));
}

// `bytes` as a gzip member (a .gz file).
inline std::string gzip(const std::string& bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// A PLY file with noise around the vertices: an element before them, an int and a
// list property among them, and an element after them.
inline std::string ply_bytes(const point_cloud& c, bool binary, bool doubles, bool big_endian = false) {
    const char* type = doubles ? "double" : "float";
    const char* format = !binary ? "ascii" : big_endian ? "binary_big_endian" : "binary_little_endian";
    std::string s = std::string("ply\nformat ") + format + " 1.0\n";
    s += "comment made by the tests\nelement camera 2\nproperty uchar id\nproperty list uchar int path\n";
    s += "element vertex " + std::to_string(c.size()) + "\n";
    s += "property ushort flags\n";
    const char* axes[] = {"x", "y", "z"};
    for (std::size_t k = 0; k < c.dimension; ++k) {
        s += std::string("property ") + type + " " + axes[k] + "\n";
        if (k == 0) s += "property list uchar float normals\nproperty int label\n";
    }
    s += "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
    if (binary) {
        for (int cam = 0; cam < 2; ++cam) {
            append_ordered<std::uint8_t>(s, static_cast<std::uint8_t>(cam), big_endian);
            append_ordered<std::uint8_t>(s, static_cast<std::uint8_t>(cam + 1), big_endian);
            for (int j = 0; j <= cam; ++j) append_ordered<std::int32_t>(s, j, big_endian);
        }
        for (std::size_t i = 0; i < c.size(); ++i) {
            append_ordered<std::uint16_t>(s, static_cast<std::uint16_t>(i), big_endian);
            for (std::size_t k = 0; k < c.dimension; ++k) {
                if (doubles)
                    append_ordered<double>(s, c.point(i)[k], big_endian);
                else
                    append_ordered<float>(s, c.point(i)[k], big_endian);
                if (k == 0) {
                    append_ordered<std::uint8_t>(s, static_cast<std::uint8_t>(i % 3), big_endian);
                    for (std::size_t j = 0; j < i % 3; ++j) append_ordered<float>(s, 0.5f, big_endian);
                    append_ordered<std::int32_t>(s, -7, big_endian);
                }
            }
        }
        append_ordered<std::uint8_t>(s, 3, big_endian);
        for (int j = 0; j < 3; ++j) append_ordered<std::int32_t>(s, j, big_endian);
    } else {
        s += "0 1 0\n1 2 0 1\n";
        for (std::size_t i = 0; i < c.size(); ++i) {
            s += std::to_string(i % 65536);
            for (std::size_t k = 0; k < c.dimension; ++k) {
                s += " " + shortest(c.point(i)[k]);
                if (k == 0) {
                    s += " " + std::to_string(i % 3);
                    for (std::size_t j = 0; j < i % 3; ++j) s += " 0.5";
                    s += " -7";
                }
            }
            s += "\n";
        }
        s += "3 0 1 2\n";
    }
    return s;
}

inline std::string npy_bytes(const point_cloud& c, bool doubles) {
    std::string header = std::string("{'descr': '") + (doubles ? "<f8" : "<f4") +
                         "', 'fortran_order': False, 'shape': (" + std::to_string(c.size()) + ", " +
                         std::to_string(c.dimension) + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string s("\x93NUMPY\x01\x00", 8);
    append_raw<std::uint16_t>(s, static_cast<std::uint16_t>(header.size()));
    s += header;
    for (float v : c.coordinates) {
        if (doubles)
            append_raw<double>(s, v);
        else
            append_raw<float>(s, v);
    }
    return s;
}

// A fresh directory under the system's temporary directory, removed with the object.
class temp_dir {
public:
    explicit temp_dir(const std::string& tag) {
        std::string pattern = (std::filesystem::temp_directory_path() / ("quorix-" + tag + "-XXXXXX")).string();
        if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool with `arguments` (already quoted for the shell).
inline run_result run_cli(const temp_dir& dir, const std::string& arguments) {
    const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    const std::string command =
        std::string("'") + QUORIX_CLI_PATH + "' " + arguments + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    run_result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_bytes(out);
    r.err = read_bytes(err);
    return r;
}

struct csv_row {
    std::uint64_t query, rank, index;
    float squared_distance;
};

// Parses the tool's CSV; fails the calling test on any malformed row.
inline std::vector<csv_row> parse_csv(const std::string& text) {
    std::vector<csv_row> rows;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "query,rank,index,squared_distance")
        throw std::runtime_error("bad CSV header: '" + line + "'");
    while (std::getline(in, line)) {
        csv_row r{};
        const char* p = line.data();
        const char* end = p + line.size();
        auto field = [&](auto& v) {
            auto parsed = std::from_chars(p, end, v);
            if (parsed.ec != std::errc()) throw std::runtime_error("bad CSV row: '" + line + "'");
            p = parsed.ptr;
            if (p != end) ++p;
        };
        field(r.query);
        field(r.rank);
        field(r.index);
        field(r.squared_distance);
        rows.push_back(r);
    }
    return rows;
}

}  // namespace quorix_tools_test

#endif
