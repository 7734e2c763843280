// Writes small clouds in every format the tool reads, runs the tool, and parses its
// CSV output: shared by the reader and command-line tests.
#ifndef QUORIX_TOOLS_TESTS_CLOUD_FILES_HPP
#define QUORIX_TOOLS_TESTS_CLOUD_FILES_HPP

#include <algorithm>
#include <charconv>
#include <cmath>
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

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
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

// `bytes` LZF-compressed as the PCD format's binary_compressed blocks are: literal runs
// of up to 32 bytes and back references of 3 to 264 bytes from up to 8192 bytes back,
// found greedily (slowly: for the tests' small files).
inline std::string lzf(const std::string& bytes) {
    std::string out, literal;
    const auto flush = [&] {
        for (std::size_t at = 0; at < literal.size(); at += 32) {
            const std::size_t n = std::min<std::size_t>(32, literal.size() - at);
            out += static_cast<char>(n - 1);
            out += literal.substr(at, n);
        }
        literal.clear();
    };
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t best = 0, best_distance = 0;
        for (std::size_t distance = 1; distance <= std::min<std::size_t>(i, 8192); ++distance) {
            std::size_t length = 0;
            while (i + length < bytes.size() && length < 264 && bytes[i + length] == bytes[i + length - distance])
                ++length;
            if (length > best) best = length, best_distance = distance;
        }
        if (best < 3) {
            literal += bytes[i++];
            continue;
        }
        flush();
        const std::size_t length = best - 2, offset = best_distance - 1;
        if (length < 7) {
            out += static_cast<char>((length << 5) | (offset >> 8));
        } else {
            out += static_cast<char>((7 << 5) | (offset >> 8));
            out += static_cast<char>(length - 7);
        }
        out += static_cast<char>(offset & 0xff);
        i += best;
    }
    flush();
    return out;
}

enum class pcd_data { ascii, binary, binary_compressed };

// A PCD file of the cloud's points (2-D: x y; 3-D: x y z) with fields around them: an
// unsigned rgb before and a normal of three values after.
inline std::string pcd_bytes(const point_cloud& c, pcd_data data) {
    const bool three = c.dimension == 3;
    std::string s = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n";
    s += std::string("FIELDS rgb x y") + (three ? " z" : "") + " normal\n";
    s += std::string("SIZE 4 4 4") + (three ? " 4" : "") + " 4\nTYPE U F F" + (three ? " F" : "") + " F\n";
    s += std::string("COUNT 1 1 1") + (three ? " 1" : "") + " 3\n";
    s += "WIDTH " + std::to_string(c.size()) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " +
         std::to_string(c.size()) + "\nDATA " +
         (data == pcd_data::ascii    ? "ascii"
          : data == pcd_data::binary ? "binary"
                                     : "binary_compressed") +
         "\n";
    if (data == pcd_data::ascii) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            s += std::to_string(i * 7919 % 16777216);
            for (std::size_t k = 0; k < c.dimension; ++k) s += " " + shortest(c.point(i)[k]);
            s += " 0 0.5 -1\n";
        }
        return s;
    }
    // Binary records, or the same values field by field for the compressed form.
    std::vector<std::string> columns(c.dimension + 2);
    for (std::size_t i = 0; i < c.size(); ++i) {
        append_raw<std::uint32_t>(columns[0], static_cast<std::uint32_t>(i * 7919));
        for (std::size_t k = 0; k < c.dimension; ++k) append_raw<float>(columns[k + 1], c.point(i)[k]);
        for (const float v : {0.0f, 0.5f, -1.0f}) append_raw<float>(columns[c.dimension + 1], v);
    }
    std::string body;
    if (data == pcd_data::binary) {
        std::vector<std::size_t> widths(columns.size(), 4);
        widths.back() = 12;
        for (std::size_t i = 0; i < c.size(); ++i)
            for (std::size_t f = 0; f < columns.size(); ++f) body += columns[f].substr(i * widths[f], widths[f]);
        return s + body;
    }
    for (const std::string& column : columns) body += column;
    const std::string packed = lzf(body);
    append_raw<std::uint32_t>(s, static_cast<std::uint32_t>(packed.size()));
    append_raw<std::uint32_t>(s, static_cast<std::uint32_t>(body.size()));
    return s + packed;
}

// A LAS file: version 1.`minor`, point format `format` (records of the format's least
// length), one variable-length record before the points, the coordinates stored as
// integers of `scale` from `offset`. `xyz` holds x, y, z of each point; the header's
// bounds are theirs. What a reader must make of point i's axis a is
// las_coordinate(xyz[3 * i + a], scale, offset[a]) less the origin.
inline std::int32_t las_integer(double value, double scale, double offset) {
    return static_cast<std::int32_t>(std::llround((value - offset) / scale));
}
inline double las_coordinate(double value, double scale, double offset) {
    return static_cast<double>(las_integer(value, scale, offset)) * scale + offset;
}
inline std::string las_bytes(const std::vector<double>& xyz, unsigned minor, unsigned format, double scale,
                             const double (&offset)[3]) {
    static const std::size_t record_lengths[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    const std::size_t header_size = minor >= 4 ? 375 : minor == 3 ? 235 : 227;
    const std::size_t count = xyz.size() / 3;
    const std::string vlr_payload = "a record the reader skips";
    std::string s(header_size, '\0');
    std::memcpy(&s[0], "LASF", 4);
    s[24] = 1;
    s[25] = static_cast<char>(minor);
    std::memcpy(&s[26], "quorix tests", 12);
    const auto put = [&](std::size_t at, auto value) { std::memcpy(&s[at], &value, sizeof value); };
    put(94, static_cast<std::uint16_t>(header_size));
    put(96, static_cast<std::uint32_t>(header_size + 54 + vlr_payload.size()));
    put(100, static_cast<std::uint32_t>(1));
    s[104] = static_cast<char>(format);
    put(105, static_cast<std::uint16_t>(record_lengths[format]));
    put(107, static_cast<std::uint32_t>(format >= 6 ? 0 : count));  // 1.4 files may leave it 0
    double lowest[3] = {1e300, 1e300, 1e300}, highest[3] = {-1e300, -1e300, -1e300};
    for (std::size_t i = 0; i < count; ++i)
        for (int a = 0; a < 3; ++a) {
            const double v = las_coordinate(xyz[3 * i + a], scale, offset[a]);
            lowest[a] = std::min(lowest[a], v);
            highest[a] = std::max(highest[a], v);
        }
    for (int a = 0; a < 3; ++a) {
        put(131 + 8 * a, scale);
        put(155 + 8 * a, offset[a]);
        put(179 + 16 * a, highest[a]);
        put(187 + 16 * a, lowest[a]);
    }
    if (minor >= 4) put(247, static_cast<std::uint64_t>(count));
    // One variable-length record: reserved, user id, record id, length, description.
    std::string vlr(54, '\0');
    std::memcpy(&vlr[2], "quorix", 6);
    const std::uint16_t payload_size = static_cast<std::uint16_t>(vlr_payload.size());
    std::memcpy(&vlr[20], &payload_size, 2);
    s += vlr + vlr_payload;
    for (std::size_t i = 0; i < count; ++i) {
        std::string record(record_lengths[format], '\x5a');
        for (int a = 0; a < 3; ++a) {
            const std::int32_t v = las_integer(xyz[3 * i + a], scale, offset[a]);
            std::memcpy(&record[4 * static_cast<std::size_t>(a)], &v, 4);
        }
        s += record;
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

// Writes `c` to dir/stem.format: a binary little-endian PLY of floats, a float64 .npy, or
// text with a header row (csv: commas, else spaces). Returns the path.
inline std::string write_cloud(const temp_dir& dir, const std::string& stem, const std::string& format,
                               const point_cloud& c) {
    const std::string path = dir.file(stem + "." + format);
    if (format == "ply")
        write_bytes(path, ply_bytes(c, true, false));
    else if (format == "npy")
        write_bytes(path, npy_bytes(c, true));
    else
        write_bytes(path, xyz_text(c, format == "csv" ? "," : " ", true));
    return path;
}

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

// How spawn_tool() starts the tool: what it inherits, beyond the arguments.
struct spawn_options {
    std::string stdin_path = "/dev/null";
    std::string stdout_path;                 // default: stdout.txt in the test's directory
    std::string stderr_path;                 // default: stderr.txt
    std::vector<std::string> environment;    // NAME=VALUE set on top of the test's own
    std::vector<int> ignored_signals;        // handed down ignored, as nohup does
    rlim_t file_size_limit = RLIM_INFINITY;  // ulimit -f, in bytes
    uid_t uid = static_cast<uid_t>(-1);      // run as this user (the test must be root)
    gid_t gid = static_cast<gid_t>(-1);
};

// Starts the tool with `arguments` and returns its process id; 126 or 127 as its
// status mean the start itself failed.
inline pid_t spawn_tool(const temp_dir& dir, const std::vector<std::string>& arguments,
                        const spawn_options& options = {}) {
    std::vector<std::string> copies = arguments;
    std::string program = QUORIX_CLI_PATH;
    std::vector<char*> argv{&program[0]};
    for (std::string& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string out = options.stdout_path.empty() ? dir.file("stdout.txt") : options.stdout_path;
    const std::string err = options.stderr_path.empty() ? dir.file("stderr.txt") : options.stderr_path;
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls and exec from here on.
    for (const int signal_number : options.ignored_signals) std::signal(signal_number, SIG_IGN);
    const int in_fd = ::open(options.stdin_path.c_str(), O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
        ::_exit(126);
    const struct rlimit no_core = {0, 0};  // SIGQUIT and the like would dump one
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(126);
    if (options.file_size_limit != RLIM_INFINITY) {
        const struct rlimit limit = {options.file_size_limit, options.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (options.gid != static_cast<gid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(options.gid) != 0))
        ::_exit(126);
    if (options.uid != static_cast<uid_t>(-1) && ::setuid(options.uid) != 0) ::_exit(126);
    for (const std::string& setting : options.environment) ::putenv(const_cast<char*>(setting.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// How a watched run ended.
struct watched_run {
    bool exited = false;  // on its own, with `status` from waitpid
    int status = 0;
    bool timed_out = false;    // killed after the time allowed
    bool over_memory = false;  // killed once its resident memory passed the limit
    long peak_kib = 0;         // the most resident memory seen, in KiB
};

// The resident memory of a process at its peak so far (VmHWM), in KiB; 0 when it has gone.
inline long peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Waits for `pid`, killing it when it runs longer than `timeout` (a hang, not a speed
// measure: make it generous) or when its resident memory passes `memory_limit_kib`.
inline watched_run watch(pid_t pid, std::chrono::seconds timeout, long memory_limit_kib = 0) {
    watched_run run;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        struct rusage usage {};
        const pid_t done = ::wait4(pid, &run.status, WNOHANG, &usage);
        if (done == pid) {
            run.exited = true;
            run.peak_kib = std::max(run.peak_kib, usage.ru_maxrss);
            return run;
        }
        run.peak_kib = std::max(run.peak_kib, peak_memory_kib(pid));
        const bool too_long = std::chrono::steady_clock::now() - start > timeout;
        const bool too_big = memory_limit_kib != 0 && run.peak_kib > memory_limit_kib;
        if (too_long || too_big) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
            run.timed_out = too_long;
            run.over_memory = too_big;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The files in `directory` (names only), sorted.
inline std::vector<std::string> files_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorix_tools_test

#endif
