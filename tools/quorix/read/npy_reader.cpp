#include "read/npy_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "read/file_bytes.hpp"
#include "read/input_error.hpp"
#include "read/number_parser.hpp"

namespace quorix_tools {
namespace {

// The header is a Python dict literal such as
//   {'descr': '<f4', 'fortran_order': False, 'shape': (1000, 3), }
// Only the three keys numpy writes are read.
class header_dict {
public:
    header_dict(const std::string& name, const std::string& text, std::size_t offset)
        : name_(name), text_(text), offset_(offset) {}

    // The position just after "'key':" (or "\"key\":"), blanks skipped.
    std::size_t value_of(const char* key) const {
        for (const char quote : {'\'', '"'}) {
            const std::string quoted = std::string(1, quote) + key + quote;
            std::size_t at = text_.find(quoted);
            if (at == std::string::npos) continue;
            at += quoted.size();
            while (at < text_.size() && std::isspace(static_cast<unsigned char>(text_[at]))) ++at;
            if (at == text_.size() || text_[at] != ':') fail(at, std::string("no ':' after '") + key + "'");
            ++at;
            while (at < text_.size() && std::isspace(static_cast<unsigned char>(text_[at]))) ++at;
            return at;
        }
        fail(0, std::string("header has no '") + key + "' entry");
    }

    std::string string_value(const char* key) const {
        std::size_t at = value_of(key);
        if (at == text_.size() || (text_[at] != '\'' && text_[at] != '"'))
            fail(at, std::string("'") + key + "' is not a string");
        const char quote = text_[at];
        const std::size_t close = text_.find(quote, at + 1);
        if (close == std::string::npos) fail(at, "unterminated string");
        return text_.substr(at + 1, close - at - 1);
    }

    bool bool_value(const char* key) const {
        const std::size_t at = value_of(key);
        if (text_.compare(at, 4, "True") == 0) return true;
        if (text_.compare(at, 5, "False") == 0) return false;
        fail(at, std::string("'") + key + "' is neither True nor False");
    }

    std::vector<std::uint64_t> tuple_value(const char* key) const {
        std::size_t at = value_of(key);
        if (at == text_.size() || text_[at] != '(') fail(at, std::string("'") + key + "' is not a tuple");
        std::vector<std::uint64_t> values;
        ++at;
        for (;;) {
            while (at < text_.size() && (std::isspace(static_cast<unsigned char>(text_[at])) || text_[at] == ',')) ++at;
            if (at == text_.size()) fail(at, "unterminated tuple");
            if (text_[at] == ')') return values;
            if (!std::isdigit(static_cast<unsigned char>(text_[at])))
                fail(at, "shape entries must be non-negative integers");
            std::uint64_t v = 0;
            while (at < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at]))) {
                const std::uint64_t digit = static_cast<std::uint64_t>(text_[at] - '0');
                if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fail(at, "shape entry too large");
                v = v * 10 + digit;
                ++at;
            }
            if (at < text_.size() && text_[at] == 'L') ++at;  // Python 2 long suffix
            values.push_back(v);
        }
    }

    [[noreturn]] void fail(std::size_t at, const std::string& message) const {
        throw input_error(name_, at_byte(offset_ + at), message);
    }

private:
    const std::string& name_;
    const std::string& text_;
    std::size_t offset_;
};

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

}  // namespace

bool has_npy_magic(const std::string& bytes) noexcept {
    return bytes.size() >= 6 && bytes.compare(0, 6, "\x93NUMPY", 6) == 0;
}

npy_layout parse_npy_header(const std::string& name, const std::string& bytes) {
    if (bytes.size() < 10 || !has_npy_magic(bytes))
        throw input_error(name, at_byte(0), "not a NumPy .npy file (missing \\x93NUMPY magic)");
    const unsigned major = static_cast<unsigned char>(bytes[6]);
    if (major < 1 || major > 3)
        throw input_error(name, at_byte(6), "unsupported .npy format version " + std::to_string(major));
    const std::size_t length_size = major == 1 ? 2 : 4;
    if (bytes.size() < 8 + length_size) throw input_error(name, at_byte(8), "truncated header length");
    const std::size_t header_offset = 8 + length_size;
    const std::size_t header_length = little_endian(bytes, 8, length_size);
    if (bytes.size() - header_offset < header_length)
        throw input_error(name, at_byte(bytes.size()),
                          "truncated header: " + std::to_string(header_length) + " bytes announced, " +
                              std::to_string(bytes.size() - header_offset) + " present");
    const std::string text = bytes.substr(header_offset, header_length);
    const header_dict dict(name, text, header_offset);

    const std::string descr = dict.string_value("descr");
    std::size_t item_size;
    if (descr == "<f4")
        item_size = 4;
    else if (descr == "<f8")
        item_size = 8;
    else if (descr == ">f4" || descr == ">f8")
        dict.fail(dict.value_of("descr"), "big-endian dtype " +
                                              quoted_token(descr.data(), descr.data() + descr.size()) +
                                              " is not supported (expected '<f4' or '<f8')");
    else
        dict.fail(dict.value_of("descr"), "unsupported dtype " +
                                              quoted_token(descr.data(), descr.data() + descr.size()) +
                                              " (expected float32 '<f4' or float64 '<f8')");
    if (dict.bool_value("fortran_order"))
        dict.fail(dict.value_of("fortran_order"),
                  "fortran_order True is not supported (save a C-order array, e.g. numpy.ascontiguousarray)");
    const std::vector<std::uint64_t> shape = dict.tuple_value("shape");
    if (shape.size() != 2)
        dict.fail(dict.value_of("shape"),
                  "array has " + std::to_string(shape.size()) + " dimensions, expected 2 (one row per point)");
    const std::uint64_t rows = shape[0], columns = shape[1];
    if (columns == 0) dict.fail(dict.value_of("shape"), "points have no coordinates (shape has 0 columns)");
    if (rows == 0) throw input_error(name, "", "no points (shape has 0 rows)");

    npy_layout layout;
    layout.data_offset = header_offset + header_length;
    layout.item_size = item_size;
    layout.rows = rows;
    layout.columns = columns;
    return layout;
}

point_cloud parse_npy(const std::string& name, const std::string& bytes) {
    const npy_layout layout = parse_npy_header(name, bytes);
    const std::uint64_t rows = layout.rows, columns = layout.columns;
    const std::size_t item_size = layout.item_size;
    const std::size_t data_offset = layout.data_offset;
    const std::size_t available = bytes.size() - data_offset;
    if (rows > available / columns / item_size)
        throw input_error(
            name, at_byte(bytes.size()),
            "truncated data: shape (" + std::to_string(rows) + ", " + std::to_string(columns) + ") needs " +
                (rows > std::numeric_limits<std::uint64_t>::max() / columns / item_size
                     ? std::string("more")
                     : std::to_string(rows * columns * item_size)) +
                " bytes from byte " + std::to_string(data_offset) + ", " + std::to_string(available) + " present");
    const std::size_t count = static_cast<std::size_t>(rows * columns);
    if (available != count * item_size)
        throw input_error(name, at_byte(data_offset + count * item_size),
                          std::to_string(available - count * item_size) + " bytes after the array data");

    point_cloud cloud;
    cloud.dimension = static_cast<std::size_t>(columns);
    cloud.coordinates.resize(count);
    const char* data = bytes.data() + data_offset;
    const auto refuse = [&](std::size_t i, double value) {
        throw input_error(name, at_byte(data_offset + i * item_size),
                          "row " + std::to_string(i / cloud.dimension) + ", column " +
                              std::to_string(i % cloud.dimension) + ": " + value_problem(value));
    };
    if (item_size == 4) {
        std::memcpy(cloud.coordinates.data(), data, count * 4);
        const auto bad =
            std::find_if(cloud.coordinates.begin(), cloud.coordinates.end(), [](float v) { return !std::isfinite(v); });
        if (bad != cloud.coordinates.end()) refuse(static_cast<std::size_t>(bad - cloud.coordinates.begin()), *bad);
        return cloud;
    }
    for (std::size_t i = 0; i < count; ++i) {
        double value;
        std::memcpy(&value, data + 8 * i, 8);
        const parsed_number narrowed = narrow_coordinate(value);
        if (narrowed.status != number_status::ok) refuse(i, value);
        cloud.coordinates[i] = narrowed.value;
    }
    return cloud;
}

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
        if (read_some(path, fd, &head[0], head.size()) != head.size() || !has_npy_magic(head)) return false;
        const npy_layout layout = parse_npy_header(path, head);
        if (layout.item_size != 4 || layout.rows > size / layout.columns / 4) return false;
        const std::size_t count = static_cast<std::size_t>(layout.rows * layout.columns);
        if (layout.data_offset > head.size() || size != layout.data_offset + count * 4) return false;

        std::vector<float> coordinates(count);
        char* const into = reinterpret_cast<char*>(coordinates.data());
        const std::size_t in_head = head.size() - layout.data_offset;
        std::memcpy(into, head.data() + layout.data_offset, in_head);
        for (std::size_t done = in_head; done < count * 4;) {
            const std::size_t n = read_some(path, fd, into + done, count * 4 - done);
            if (n == 0) return false;  // the file shrank meanwhile
            done += n;
        }
        if (!std::all_of(coordinates.begin(), coordinates.end(), [](float v) { return std::isfinite(v); }))
            return false;
        cloud.dimension = static_cast<std::size_t>(layout.columns);
        cloud.coordinates = std::move(coordinates);
        return true;
    } catch (const input_error&) {
        return false;
    }
}

}  // namespace quorix_tools
