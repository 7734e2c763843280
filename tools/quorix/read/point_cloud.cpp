/*
 * Turns a file, or bytes already in memory, into a cloud by working on whole file images.
 * read_cloud first tries read_float32_npy, which fills the coordinates directly; when that
 * declines, read_file_bytes loads the file, inflating gzip on the way, and parse_plain picks a
 * parser through format_of. parse_cloud joins the same path with bytes its caller holds. Faults in
 * the input are thrown as input_error, except that parse_column_list returns false with a message
 * and the direct route leaves the reporting to the general one.
 */
#include "read/point_cloud.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read/gzip_stream.hpp"
#include "read/npy_reader.hpp"
#include "read/ply_reader.hpp"
#include "read/text_reader.hpp"

namespace quorix_tools {
namespace {

// A single read asks for at most 1 MiB (1 << 20 bytes), which is also the size of the buffer in
// read_file_bytes.
constexpr std::size_t read_piece = std::size_t{1} << 20;

// Closes the descriptor on every way out of the scope, a thrown input_error included. Copying is
// deleted because two owners would close the same number twice. Callers test for a negative
// descriptor before they build one.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() { ::close(fd_); }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Up to `size` bytes, fewer only at the end of the file (0 there).
std::size_t read_some(const std::string& path, int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the call before any byte has arrived is not a fault, so the
        // read is simply repeated.
        if (errno == EINTR) continue;
        if (errno == EISDIR) throw input_error(path, "", "is a directory");
        throw input_error(path, "", std::string("read failed: ") + std::strerror(errno));
    }
}

bool starts_with(const std::string& bytes, const char* prefix, std::size_t length) {
    return bytes.size() >= length && bytes.compare(0, length, prefix, length) == 0;
}

std::string lower_case(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 0x7f are where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The extension of the last component of `name`, lower case, with a final ".gz" removed first.
std::string extension_of(const std::string& name) {
    // The directories are cut off first, so the dot in "v1.2/cloud" is not taken for the start of
    // an extension.
    const std::size_t slash = name.find_last_of('/');
    std::string base = lower_case(slash == std::string::npos ? name : name.substr(slash + 1));
    // "scan.PLY.gz" is "scan.ply" after this line and gives "ply"; a file called just ".gz" keeps
    // its name.
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) base.resize(base.size() - 3);
    const std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

// Copies the chosen columns in the order listed: columns {2, 0} turn the point (1, 2, 3) into (3,
// 1). Each index is checked before anything is copied.
point_cloud select_columns(const std::string& name, const point_cloud& cloud, const std::vector<std::size_t>& columns) {
    for (const std::size_t c : columns)
        if (c >= cloud.dimension)
            throw input_error(name, "",
                              "--columns names column " + std::to_string(c) + ", but the array has " +
                                  std::to_string(cloud.dimension) + " columns (0 to " +
                                  std::to_string(cloud.dimension - 1) + ")");
    point_cloud selected;
    selected.dimension = columns.size();
    selected.coordinates.reserve(cloud.size() * columns.size());
    for (std::size_t i = 0; i < cloud.size(); ++i)
        for (const std::size_t c : columns) selected.coordinates.push_back(cloud.point(i)[c]);
    return selected;
}

// A plain float32 .npy file read straight into the cloud's coordinates, without
// holding the file's image beside them: the common case, and the one worth the
// shortcut. False, with nothing reported, for any other file or anything amiss; the
// general reader then reads it again and says what is wrong.
bool read_float32_npy(const std::string& path, point_cloud& cloud) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const file_descriptor file(fd);
    struct stat info;
    // Only regular files: reading a pipe's first bytes here would take them from the
    // general reader.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    constexpr std::size_t header_room = 4096;
    std::string head(std::min(size, header_room), '\0');
    try {
        if (read_some(path, fd, &head[0], head.size()) != head.size() || !starts_with(head, "\x93NUMPY", 6))
            return false;
        const npy_layout layout = parse_npy_header(path, head);
        // Comparing against the divided file size keeps rows * columns * 4 within that size, so
        // the product below cannot overflow and the vector is never larger than the file.
        if (layout.item_size != 4 || layout.rows > size / layout.columns / 4) return false;
        const std::size_t count = static_cast<std::size_t>(layout.rows * layout.columns);
        // The data must begin within the bytes already read, or the subtraction for in_head would
        // wrap around, and must end exactly where the file does. With 1000 rows of 3 columns and
        // data at offset 128, the size has to be 128 + 12000 = 12128.
        if (layout.data_offset > head.size() || size != layout.data_offset + count * 4) return false;

        std::vector<float> coordinates(count);
        char* const into = reinterpret_cast<char*>(coordinates.data());
        const std::size_t in_head = head.size() - layout.data_offset;
        // In that example head holds 4096 bytes, so 3968 bytes of data are copied from it and the
        // loop reads the other 8032. The exact size match above keeps this copy inside the vector.
        std::memcpy(into, head.data() + layout.data_offset, in_head);
        for (std::size_t done = in_head; done < count * 4;) {
            const std::size_t n = read_some(path, fd, into + done, count * 4 - done);
            if (n == 0) return false;  // the file shrank meanwhile
            done += n;
        }
        if (!std::all_of(coordinates.begin(), coordinates.end(), [](float v) { return std::isfinite(v); }))
            return false;
        // The caller's cloud is touched only after the last check, so a false return leaves it as
        // it was.
        cloud.dimension = static_cast<std::size_t>(layout.columns);
        cloud.coordinates = std::move(coordinates);
        return true;
    } catch (const input_error&) {
        return false;
    }
}

point_cloud parse_plain(const std::string& name, const std::string& bytes, const read_options& options) {
    switch (format_of(name, bytes)) {
        case cloud_format::ply:
            if (!options.columns.empty())
                throw input_error(name, "",
                                  "--columns applies to text and .npy files (a PLY file's coordinates are its "
                                  "vertex properties x, y and z)");
            return parse_ply(name, bytes);
        case cloud_format::npy: {
            // The whole array is parsed and its columns picked afterwards, whereas the text parser
            // is handed the list itself.
            point_cloud cloud = parse_npy(name, bytes);
            return options.columns.empty() ? cloud : select_columns(name, cloud, options.columns);
        }
        case cloud_format::text: break;
    }
    return parse_text(name, bytes, options.columns);
}

}  // namespace

std::string read_file_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error(path, "", std::string("cannot open: ") + std::strerror(errno));
    const file_descriptor file(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) throw input_error(path, "", std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw input_error(path, "", "is a directory");

    // Plain files are read whole; compressed ones are inflated piece by piece, so that
    // the compressed image is never held in memory beside what it inflates to.
    std::string plain;
    // Only a regular file tells its size beforehand; for a pipe the string grows as the bytes
    // come.
    if (S_ISREG(info.st_mode)) plain.reserve(static_cast<std::size_t>(info.st_size));
    std::unique_ptr<gzip_inflater> inflater;
    std::string inflated;
    const std::unique_ptr<char[]> piece(new char[read_piece]);
    bool decided = false;
    for (;;) {
        const std::size_t n = read_some(path, fd, piece.get(), read_piece);
        if (n == 0) break;
        if (inflater) {
            inflater->feed(piece.get(), n, inflated);
            continue;
        }
        plain.append(piece.get(), n);
        // The gzip magic is two bytes long and a pipe may deliver one byte at first, so the
        // decision waits for two. It is made once: later pieces are data, whatever they begin
        // with. A file of fewer than two bytes stays undecided and is returned as it is.
        if (decided || plain.size() < 2) continue;
        decided = true;
        if (has_gzip_magic(plain.data(), plain.size())) {
            inflater.reset(new gzip_inflater(path));
            // All that has been gathered is fed, not just the latest piece, since the first byte
            // may have come with an earlier read.
            inflater->feed(plain.data(), plain.size(), inflated);
            // Swapping with an empty string gives the memory back, which clear() need not do.
            std::string().swap(plain);
        }
    }
    if (!inflater) return plain;
    inflater->finish();
    return inflated;
}

bool parse_column_list(const std::string& text, std::vector<std::size_t>& columns, std::string& problem) {
    columns.clear();
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        std::size_t column = 0;
        // For an unsigned value from_chars accepts neither a sign nor leading blanks, so "-1" and
        // "0, 1" are refused, as is a number too large for size_t.
        const auto parsed = std::from_chars(p, end, column);
        if (parsed.ec != std::errc() || (parsed.ptr != end && *parsed.ptr != ',')) {
            problem = "expects 0-based column numbers separated by commas, such as 0,1,2; got '" + text + "'";
            return false;
        }
        if (std::find(columns.begin(), columns.end(), column) != columns.end()) {
            problem = "names column " + std::to_string(column) + " twice";
            return false;
        }
        columns.push_back(column);
        if (parsed.ptr == end) return true;
        // The loop goes round again even when the comma was the last character, so "0,1," fails on
        // its empty last entry.
        p = parsed.ptr + 1;
    }
}

// The contents decide before the name does: an .npy image called "a.ply" is still npy. The
// extension matters only when no magic is found, and anything left over is text.
cloud_format format_of(const std::string& name, const std::string& bytes) {
    if (starts_with(bytes, "\x93NUMPY", 6)) return cloud_format::npy;
    const std::size_t magic = starts_with(bytes, "\xef\xbb\xbf", 3) ? 3 : 0;
    // A line end, or the end of the bytes, must follow "ply", so text that starts with "plywood"
    // does not match. On input too short for the word compare() reports a difference, so the index
    // after it stays in range.
    if (bytes.compare(magic, 3, "ply") == 0 &&
        (bytes.size() == magic + 3 || bytes[magic + 3] == '\n' || bytes[magic + 3] == '\r'))
        return cloud_format::ply;
    const std::string extension = extension_of(name);
    if (extension == "ply") return cloud_format::ply;
    if (extension == "npy") return cloud_format::npy;
    return cloud_format::text;
}

point_cloud read_cloud(const std::string& path, const read_options& options) {
    point_cloud cloud;
    // The direct route loads all columns, so it is tried only when none were chosen.
    if (options.columns.empty() && read_float32_npy(path, cloud)) return cloud;
    return parse_plain(path, read_file_bytes(path), options);
}

point_cloud parse_cloud(const std::string& name, std::string bytes, const read_options& options) {
    // The inflated bytes replace the compressed ones, so the format is told from the real
    // contents.
    if (has_gzip_magic(bytes.data(), bytes.size())) bytes = gunzip(name, bytes.data(), bytes.size());
    return parse_plain(name, bytes, options);
}

}  // namespace quorix_tools
