/*
 * Reads a two-dimensional, C-order, little-endian float32 or float64 .npy array as a cloud with
 * one point per row. read_header checks the prefix, parses the dict text through header_dict and
 * leaves the stream at the first data byte, so read_npy can compare the shape with what the input
 * still holds. Plain float32 data of known size is then read straight into the cloud. Everything
 * else goes value by value through column_picker, which puts chosen columns in order, into a
 * cloud_builder. Faults are thrown with their byte position in the input.
 */
#include "read/npy_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "read/cloud_builder.hpp"
#include "read/input_error.hpp"
#include "read/number_parser.hpp"

namespace quorix_tools {
namespace {

// The header is a Python dict literal such as
//   {'descr': '<f4', 'fortran_order': False, 'shape': (1000, 3), }
// Only the three keys numpy writes are read.
class header_dict {
public:
    // Keeps references to both strings, so they must outlive the dict. `offset` is where the text
    // starts in the input; fail() adds it to positions in the text.
    header_dict(const std::string& name, const std::string& text, std::size_t offset)
        : name_(name), text_(text), offset_(offset) {}

    // The position just after "'key':" (or "\"key\":"), blanks skipped.
    std::size_t value_of(const char* key) const {
        // In "{'descr': '<f4'" the key descr is found at 1, its quoted form ends at 8 on the
        // colon, and the result is 10, the opening quote of the value. The result can equal the
        // length of the text, so callers must check before they index.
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
        // fail() does not return, so falling out of the loop needs no return value.
        fail(0, std::string("header has no '") + key + "' entry");
    }

    std::string string_value(const char* key) const {
        std::size_t at = value_of(key);
        if (at == text_.size() || (text_[at] != '\'' && text_[at] != '"'))
            fail(at, std::string("'") + key + "' is not a string");
        const char quote = text_[at];
        // The string runs to the next quote of the same kind; backslash escapes are not
        // interpreted.
        const std::size_t close = text_.find(quote, at + 1);
        if (close == std::string::npos) fail(at, "unterminated string");
        return text_.substr(at + 1, close - at - 1);
    }

    bool bool_value(const char* key) const {
        const std::size_t at = value_of(key);
        // compare() accepts a position equal to the length of the text and then finds nothing
        // equal, so a missing value ends in the failure below.
        if (text_.compare(at, 4, "True") == 0) return true;
        if (text_.compare(at, 5, "False") == 0) return false;
        fail(at, std::string("'") + key + "' is neither True nor False");
    }

    // Commas are skipped like blanks, so "(1000, 3)" gives {1000, 3}, "(5,)" gives {5} and "()" an
    // empty vector. The closing parenthesis is the only way out without a failure.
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
                // Tested before multiplying, because v * 10 + digit would wrap around silently.
                // With v at 1844674407370955161 a digit of 5 still fits, giving the largest 64-bit
                // value, and a digit of 6 is refused.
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

// Takes at most 4 bytes. Going through unsigned char keeps a byte of 0x80 or more from being
// sign-extended into the higher bits; the bytes 76 00 (hex) give 118.
std::uint32_t little_endian(const char* bytes, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return v;
}

// What a .npy header says of the array after it.
struct npy_layout {
    std::uint64_t data_offset = 0;  // where the array's data starts
    std::size_t item_size = 0;      // 4 (float32) or 8 (float64)
    // Once read_header has returned, rows and columns are both at least 1, which the divisions by
    // the width in read_npy rely on.
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
};

// Headers numpy writes are about a hundred bytes; this much is plenty for any array
// of points, and bounds what a damaged length field can make the reader hold.
constexpr std::size_t longest_header = std::size_t{1} << 20;

// Reads the magic and the header, leaving `in` at the first byte of the data.
npy_layout read_header(input_stream& in) {
    const std::string& name = in.name();
    // Ten bytes are the shortest prefix: 6 of magic, 2 of version and a 2-byte length.
    if (in.fill(10) < 10 || !has_npy_magic(in.data(), in.available()))
        throw input_error(name, at_byte(0), "not a NumPy .npy file (missing \\x93NUMPY magic)");
    const unsigned major = static_cast<unsigned char>(in.data()[6]);
    if (major < 1 || major > 3)
        throw input_error(name, at_byte(6), "unsupported .npy format version " + std::to_string(major));
    // Version 1 stores the header length in 2 bytes, versions 2 and 3 in 4, so the text starts at
    // byte 10 or 12.
    const std::size_t length_size = major == 1 ? 2 : 4;
    if (in.fill(8 + length_size) < 8 + length_size) throw input_error(name, at_byte(8), "truncated header length");
    const std::size_t header_offset = 8 + length_size;
    const std::size_t header_length = little_endian(in.data() + 8, length_size);
    // Refused before the fill below, which would otherwise try to hold as much as a 4-byte length
    // can announce, close to 4 GiB.
    if (header_length > longest_header)
        throw input_error(name, at_byte(8),
                          "header length " + std::to_string(header_length) + " is beyond the " +
                              std::to_string(longest_header) + " bytes a header of points may take");
    // The prefix is already visible, so the subtraction cannot go below zero. The result may
    // exceed header_length, since the window can hold some of the data as well.
    const std::size_t present = in.fill(header_offset + header_length) - header_offset;
    if (present < header_length)
        throw input_error(name, at_byte(header_offset + present),
                          "truncated header: " + std::to_string(header_length) + " bytes announced, " +
                              std::to_string(present) + " present");
    // A copy, because the next line moves the window past these bytes while dict goes on referring
    // to the text.
    const std::string text(in.data() + header_offset, header_length);
    in.consume(header_offset + header_length);
    const header_dict dict(name, text, header_offset);

    const std::string descr = dict.string_value("descr");
    // Left without a value on purpose: the branches below either set it or call fail(), which does
    // not return.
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
    // Column-major data would have to be refused in any case, as the value loop and the row and
    // column numbers in messages take the values row by row.
    if (dict.bool_value("fortran_order"))
        dict.fail(dict.value_of("fortran_order"),
                  "fortran_order True is not supported (save a C-order array, e.g. numpy.ascontiguousarray)");
    const std::vector<std::uint64_t> shape = dict.tuple_value("shape");
    // A one-dimensional array, shape (1000,), is refused here too and not taken as points with one
    // coordinate.
    if (shape.size() != 2)
        dict.fail(dict.value_of("shape"), "array has " + std::to_string(shape.size()) +
                                              (shape.size() == 1 ? " dimension" : " dimensions") +
                                              ", expected 2 (one row per point)");
    const std::uint64_t rows = shape[0], columns = shape[1];
    // Zero columns must not get past this line, as read_npy divides by the width.
    if (columns == 0) dict.fail(dict.value_of("shape"), "points have no coordinates (shape has 0 columns)");
    if (rows == 0) throw input_error(name, "", "no points (shape has 0 rows)");

    npy_layout layout;
    layout.data_offset = header_offset + header_length;
    layout.item_size = item_size;
    layout.rows = rows;
    layout.columns = columns;
    return layout;
}

// The coordinates of the chosen columns (every column when none is chosen), in the
// order chosen, row by row, as the values of every column arrive one after another.
class column_picker {
public:
    // Refers to the caller's `chosen`, which must outlive the picker. row_ has one slot per chosen
    // column and stays empty when none is chosen.
    column_picker(const std::vector<std::size_t>& chosen, std::uint64_t columns)
        : chosen_(chosen), columns_(columns), row_(chosen.empty() ? 0 : chosen.size()) {}

    // The coordinate the next value is, or -1 when its column is not chosen.
    long coordinate() const noexcept {
        if (chosen_.empty()) return static_cast<long>(column_);
        for (std::size_t slot = 0; slot < chosen_.size(); ++slot)
            if (chosen_[slot] == column_) return static_cast<long>(slot);
        return -1;
    }

    // The next value, as `coordinate()` said.
    void take(float value, cloud_builder& out) {
        // With columns {2, 0} of 3, the row 7 8 9 puts 7 in slot 1, passes over 8, puts 9 in slot
        // 0 and appends 9 7. The row goes out at its last column whether or not that one is
        // chosen.
        if (chosen_.empty()) {
            out.append(value);
        } else {
            const long slot = coordinate();
            if (slot >= 0) row_[static_cast<std::size_t>(slot)] = value;
            if (column_ + 1 == columns_) out.append(row_.data(), row_.size());
        }
        // Moves on to the next column, so coordinate() must be asked before take() for the same
        // value, and take() must be called for unchosen values too.
        if (++column_ == columns_) column_ = 0;
    }

private:
    const std::vector<std::size_t>& chosen_;
    std::uint64_t columns_;
    std::vector<float> row_;
    std::uint64_t column_ = 0;
};

}  // namespace

// The hex escape ends before the N, which is no hex digit, so the literal is the byte 0x93
// followed by NUMPY.
bool has_npy_magic(const char* data, std::size_t size) noexcept {
    return size >= 6 && std::memcmp(data, "\x93NUMPY", 6) == 0;
}

point_cloud read_npy(input_stream& in, const std::vector<std::size_t>& columns, const std::vector<double>& origin) {
    const std::string& name = in.name();
    const npy_layout layout = read_header(in);
    const std::uint64_t rows = layout.rows, width = layout.columns;
    const std::size_t item_size = layout.item_size;
    // Column numbers count from 0 here, while the messages about bad values below count rows and
    // columns from 1.
    for (const std::size_t c : columns)
        if (c >= width)
            throw input_error(name, "",
                              "--columns names column " + std::to_string(c) + ", but the array has " +
                                  std::to_string(width) + (width == 1 ? " column" : " columns") + " (0 to " +
                                  std::to_string(width - 1) + " for --columns)");

    // Tested by division, because the product of the three could itself overflow. For 3 columns of
    // 8 bytes, more than 768614336404564650 rows are too many; the value loop then runs until the
    // input ends and reports the data as truncated.
    const bool too_many = rows > std::numeric_limits<std::uint64_t>::max() / width / item_size;
    // Values in the array; more than any input holds when its size overflows.
    const std::uint64_t count = too_many ? std::numeric_limits<std::uint64_t>::max() / item_size : rows * width;
    const auto truncated = [&](std::uint64_t present) {
        throw input_error(name, at_byte(layout.data_offset + present),
                          "truncated data: shape (" + std::to_string(rows) + ", " + std::to_string(width) + ") needs " +
                              (too_many ? std::string("more") : std::to_string(count * item_size)) +
                              " bytes from byte " + std::to_string(layout.data_offset) + ", " +
                              std::to_string(present) + " present");
    };
    const auto trailing = [&](const std::string& rest) {
        throw input_error(name, at_byte(layout.data_offset + count * item_size), rest + " after the array data");
    };
    // Faults are reported in the order of the file, whatever is known of its size: that
    // only decides whether the whole array is set aside at once (where the file holds
    // it) or kept as it arrives.
    const std::optional<std::uint64_t> known = in.remaining();
    // The header has been consumed, so `known` is what is left for the array. Shape (1000, 3) of
    // float32 needs 12000 bytes; with 11999 left the divisions give 999 and the array does not
    // fit.
    const bool fits = known && !too_many && rows <= *known / width / item_size;
    const std::size_t dimension = columns.empty() ? static_cast<std::size_t>(width) : columns.size();
    // `i` counts values from the start of the array: with 3 columns, value 7 is row 3, column 2,
    // and as float32 it lies 28 bytes into the data.
    const auto refuse = [&](std::uint64_t i, double value) {
        throw input_error(name, at_byte(layout.data_offset + i * item_size),
                          "row " + std::to_string(i / width + 1) + ", column " + std::to_string(i % width + 1) + ": " +
                              value_problem(value));
    };

    // Each condition rules out work this path does not do: picking columns, narrowing doubles,
    // subtracting an origin, or growing the storage for an input of unknown size.
    if (fits && columns.empty() && item_size == 4 && origin.empty()) {
        // The common case: the floats go straight into the cloud's coordinates.
        point_cloud cloud;
        cloud.dimension = dimension;
        cloud.coordinates.resize(static_cast<std::size_t>(count));
        const std::size_t got = in.read(reinterpret_cast<char*>(cloud.coordinates.data()), count * 4);
        // Only the floats that arrived whole are searched; the rest of the vector still holds the
        // zeros resize() put there. A bad value is reported before a missing end, since it comes
        // earlier in the file.
        const auto bad = std::find_if(cloud.coordinates.begin(), cloud.coordinates.begin() + got / 4,
                                      [](float v) { return !std::isfinite(v); });
        if (bad != cloud.coordinates.begin() + got / 4)
            refuse(static_cast<std::uint64_t>(bad - cloud.coordinates.begin()), *bad);
        if (got != count * 4) truncated(got);  // the file shrank meanwhile
        if (!in.at_end()) trailing(rest_of(in));
        return cloud;
    }

    cloud_builder coordinates;
    if (fits) coordinates.expect(static_cast<std::size_t>(rows * dimension));
    column_picker picker(columns, width);
    // Pieces need not end on a row: the picker remembers its column and its partly filled row from
    // one piece to the next.
    constexpr std::size_t piece_values = std::size_t{1} << 14;
    for (std::uint64_t done = 0; done < count;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_values, count - done));
        // Whole values only; the window may show more than was asked for, or end inside a value.
        const std::size_t got = std::min(in.fill(want * item_size), want * item_size) / item_size;
        const char* data = in.data();
        for (std::size_t i = 0; i < got; ++i) {
            double value;
            // The values may start at any address in the window, so they are copied out and not
            // read through a cast pointer.
            if (item_size == 4) {
                float f;
                std::memcpy(&f, data + 4 * i, 4);
                value = f;
            } else {
                std::memcpy(&value, data + 8 * i, 8);
            }
            const long coordinate = picker.coordinate();
            // The origin is indexed by the coordinate in the cloud, not by the column in the file:
            // with columns {2, 0}, origin[0] is subtracted from column 2. Coordinates beyond the
            // end of the origin are not shifted.
            const double shift =
                coordinate >= 0 && static_cast<std::size_t>(coordinate) < origin.size() ? origin[coordinate] : 0.0;
            // This applies to values of unchosen columns as well, so a NaN anywhere in the array
            // is refused.
            if (!std::isfinite(value)) refuse(done + i, value);
            const parsed_number narrowed = narrow_coordinate(value - shift);
            if (narrowed.status != number_status::ok) refuse(done + i, value);
            picker.take(narrowed.value, coordinates);
        }
        in.consume(got * item_size);
        done += got;
        // The whole values have been consumed, so available() is the part of a value left at the
        // end. If 10 bytes arrive where 3 floats are due, 8 are consumed, 2 remain, and 10 are
        // reported as present.
        if (got < want) truncated(done * item_size + in.available());
    }
    // Reached only when every value has been read, so whatever is left does not belong to the
    // array.
    if (!in.at_end()) trailing(rest_of(in));
    return coordinates.take(dimension);
}

}  // namespace quorix_tools
