// The cloud readers: round trips through every format, valid files that need care
// (byte-order marks, separators, chosen columns, integer and big-endian PLY, gzip),
// and malformed files, each of which must give a short one-line message naming the
// file, the place and the fault, and exit status 1 from the tool.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files.hpp"
#include "read/pcd_reader.hpp"
#include "read/read_cloud.hpp"
#include "read/read_options.hpp"

namespace {

using namespace quorix_tools_test;
using quorix_tools::input_error;
using quorix_tools::parse_cloud;
using quorix_tools::read_cloud;
using quorix_tools::read_options;

// One row of the table behind RoundTrip. The test builds a cloud of `dimension` coordinates per
// point, turns it into file bytes with `write`, and expects the reader to give the same floats
// back. The row's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
struct round_trip_case {
    const char* name;
    // Follows "cloud." in the file name without change, so it may hold two parts or capitals, such
    // as "PLY.GZ", and it may deliberately disagree with the bytes.
    const char* extension;
    std::size_t dimension;
    // A plain function pointer, so the lambdas in the table must stay without captures to convert
    // to it.
    std::string (*write)(const point_cloud&);
};

const round_trip_case round_trips[] = {
    {"xyz_space_2d", "xyz", 2, [](const point_cloud& c) { return xyz_text(c, " "); }},
    {"xyz_tab_3d", "xyz", 3, [](const point_cloud& c) { return xyz_text(c, "\t"); }},
    {"csv_comma_header_3d", "csv", 3, [](const point_cloud& c) { return xyz_text(c, ",", true); }},
    {"csv_comma_space_6d", "csv", 6, [](const point_cloud& c) { return xyz_text(c, ", "); }},
    {"ply_ascii_float_3d", "ply", 3, [](const point_cloud& c) { return ply_bytes(c, false, false); }},
    {"ply_ascii_double_2d", "ply", 2, [](const point_cloud& c) { return ply_bytes(c, false, true); }},
    {"ply_binary_float_3d", "ply", 3, [](const point_cloud& c) { return ply_bytes(c, true, false); }},
    {"ply_binary_double_3d", "ply", 3, [](const point_cloud& c) { return ply_bytes(c, true, true); }},
    {"ply_binary_float_2d", "ply", 2, [](const point_cloud& c) { return ply_bytes(c, true, false); }},
    {"ply_big_endian_float_3d", "ply", 3, [](const point_cloud& c) { return ply_bytes(c, true, false, true); }},
    {"ply_big_endian_double_2d", "ply", 2, [](const point_cloud& c) { return ply_bytes(c, true, true, true); }},
    {"npy_f4_3d", "npy", 3, [](const point_cloud& c) { return npy_bytes(c, false); }},
    {"npy_f8_2d", "npy", 2, [](const point_cloud& c) { return npy_bytes(c, true); }},
    {"npy_f4_7d", "npy", 7, [](const point_cloud& c) { return npy_bytes(c, false); }},
    {"csv_gz", "csv.gz", 3, [](const point_cloud& c) { return gzip(xyz_text(c, ",")); }},
    {"ply_ascii_gz", "ply.gz", 3, [](const point_cloud& c) { return gzip(ply_bytes(c, false, false)); }},
    {"ply_binary_gz", "PLY.GZ", 3, [](const point_cloud& c) { return gzip(ply_bytes(c, true, true)); }},
    {"npy_gz", "npy.gz", 4, [](const point_cloud& c) { return gzip(npy_bytes(c, true)); }},
    // Compression is recognised by its magic bytes, whatever the name says.
    {"gz_named_xyz", "xyz", 2, [](const point_cloud& c) { return gzip(xyz_text(c, " ")); }},
    {"ply_named_txt", "txt", 3, [](const point_cloud& c) { return gzip(ply_bytes(c, true, false, true)); }},
    {"npy_named_dat", "dat", 3, [](const point_cloud& c) { return npy_bytes(c, false); }},
    {"pcd_ascii_3d", "pcd", 3, [](const point_cloud& c) { return pcd_bytes(c, pcd_data::ascii); }},
    {"pcd_binary_2d", "pcd", 2, [](const point_cloud& c) { return pcd_bytes(c, pcd_data::binary); }},
    {"pcd_compressed_3d", "pcd", 3, [](const point_cloud& c) { return pcd_bytes(c, pcd_data::binary_compressed); }},
    {"pcd_compressed_named_txt_gz", "txt.gz", 3,
     [](const point_cloud& c) { return gzip(pcd_bytes(c, pcd_data::binary_compressed)); }},
};

// Holds no state; it only ties the parameter type to the suite so that TEST_P can fetch a row with
// GetParam().
class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// Coordinates are compared for exact equality, not within a tolerance, so text formats pass only
// when the digits written lead back to the very same float. Each cloud is read twice, once from
// the file and once from its bytes in memory, and the two entry points must agree with the source.
TEST_P(RoundTrip, ReadsBackWhatWasWritten) {
    const round_trip_case& c = GetParam();
    temp_dir dir("io");
    for (const bool grid : {false, true}) {
        // The seed depends only on the dimension, for example 1003 for three coordinates, so rows
        // of equal dimension share their points and a failure in one format can be compared with
        // another. The trace prints the seed to make a failure repeatable.
        const std::uint32_t seed = 1000 + static_cast<std::uint32_t>(c.dimension);
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + (grid ? " grid" : " uniform"));
        const point_cloud written = make_cloud(37, c.dimension, seed, grid);
        // Both passes use the same file name; the grid cloud replaces the uniform one, which has
        // been checked by then.
        const std::string path = dir.file(std::string("cloud.") + c.extension);
        write_bytes(path, c.write(written));
        const point_cloud read = read_cloud(path);
        EXPECT_EQ(read.dimension, written.dimension);
        EXPECT_EQ(read.coordinates, written.coordinates);
        const point_cloud parsed = parse_cloud(path, read_bytes(path));
        EXPECT_EQ(parsed.coordinates, written.coordinates);
    }
}

// The last argument turns a row into the test's suffix, as in
// Formats/RoundTrip.ReadsBackWhatWasWritten/npy_f4_3d. Without it the tests would be numbered, and
// inserting a row would rename the ones after it.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(round_trips),
                         [](const ::testing::TestParamInfo<round_trip_case>& i) { return std::string(i.param.name); });

// One file that must be refused. The message has to start with the path and `location` and contain
// `fragment` somewhere after that start or within it. The name serves as test suffix, as file name
// and, in WritesFuzzSeedsWhenAsked, as seed name, so it must also differ from the names in the
// valid table.
struct malformed_case {
    const char* name;
    const char* extension;
    // A std::string because files may hold NUL bytes. A bare literal stops at its first NUL, so
    // such rows pass the length too: "1 2\n3 \0\n" is given as 8 bytes.
    std::string bytes;
    std::string location;  // "" when the fault concerns the whole file
    std::string fragment;
    // The default initialisers let most rows end after the fragment. A row that chooses columns by
    // name must still write an empty {} here to reach `names`.
    std::vector<std::size_t> columns = {};
    std::vector<std::string> names = {};  // --columns by the header row's names
};

// Builds a version 1.0 .npy file around any header dictionary, well formed or not. The spaces
// bring the preamble of 10 bytes, the header and its newline to a multiple of 16. A '<f4'
// dictionary with shape (2, 2) has 59 characters, 70 bytes in all with preamble and newline, so 10
// spaces follow and the data starts at byte 80. The byte positions in the malformed table rest on
// this.
std::string npy_with_header(const std::string& dict, const std::string& data) {
    std::string header = dict;
    while ((10 + header.size() + 1) % 16 != 0) header += ' ';
    header += '\n';
    // The length is explicit because the version's second byte is a NUL, which would otherwise end
    // the literal after 7 bytes.
    std::string s("\x93NUMPY\x01\x00", 8);
    // The stored length covers the padding and the newline, so it must be taken after both have
    // been added. It has 16 bits, enough for the header padded with 5000 spaces in the valid
    // table.
    append_raw<std::uint16_t>(s, static_cast<std::uint16_t>(header.size()));
    return s + header + data;
}

// Packs values as raw 4-byte floats, the body of a binary file. Leaving values out of the list is
// how the tables make truncated files, and adding one makes trailing bytes.
std::string floats(std::initializer_list<float> values) {
    std::string s;
    for (float v : values) append_raw<float>(s, v);
    return s;
}

// The 8-byte counterpart of floats(), needed for values that no float can hold, such as -1e300,
// and for those that become zero in a float, such as 1e-50.
std::string doubles(std::initializer_list<double> values) {
    std::string s;
    for (double v : values) append_raw<double>(s, v);
    return s;
}

// This header takes 115 bytes and declares three vertices of 12 bytes each. The vertices therefore
// start at bytes 115, 127 and 139 and the data ends at 151, which are the places the binary PLY
// rows expect. Any change of its text moves those numbers.
const std::string ply_binary_header =
    "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float "
    "z\nend_header\n";

// An ASCII PLY header of `count` vertices whose x and y have type `type`, then `body`.
std::string ply_ascii(int count, const std::string& type, const std::string& body) {
    return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(count) + "\nproperty " + type + " x\nproperty " +
           type + " y\nend_header\n" + body;
}

// A small valid gzip file that the gzip rows cut, alter or extend. Their expected byte positions
// are computed from its size, since the compressed length is not fixed by the text alone.
const std::string small_gz = gzip("1 2\n3 4\n");

// The longest text line the reader takes without a line break, 1048576 bytes. The row
// text_line_without_end is one byte longer, and its expected message spells the number out, so the
// two must change together.
constexpr std::size_t longest_line = std::size_t{1} << 20;

// A LAS 1.2 file of three points, point format 0.
const std::string& small_las() {
    // Zero offsets and a scale of 0.01 keep the file simple. The bytes are built on the first call
    // and then shared by reference; las_with copies them before changing anything, so one damaged
    // row cannot affect another.
    static const double offset[3] = {0, 0, 0};
    static const std::string bytes = las_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 0, 0.01, offset);
    return bytes;
}

// small_las() with the byte at `at` (or the 8 bytes from `at` when `zeros_from` is given) changed.
std::string las_with(std::size_t at, char value, std::size_t zeros_from = 0) {
    // With `zeros_from` set, `at` and `value` are ignored: las_zero_scale passes 137 and 0, but
    // what changes is the 8-byte x scale from byte 131. A `zeros_from` of 0 means not given. The
    // other rows replace a single byte of the LAS header: 24 is the major version, 97 the second
    // byte of the offset to the points, 104 the point format and 105 the low byte of the record
    // length.
    std::string bytes = small_las();
    if (zeros_from != 0)
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(zeros_from),
                  bytes.begin() + static_cast<std::ptrdiff_t>(zeros_from + 8), '\0');
    else
        bytes[at] = value;
    return bytes;
}

// A compressed PCD block whose second instruction refers to bytes before the start.
std::string corrupt_compressed_pcd() {
    // The two numbers after the header are the packed size, 7, and the unpacked size, 16, which is
    // right for two points of 8 bytes. Only the packed block itself is at fault, so the reader has
    // to get as far as decoding it.
    std::string s = "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 2\nDATA binary_compressed\n";
    append_raw<std::uint32_t>(s, 7);
    append_raw<std::uint32_t>(s, 16);
    // In LZF, 0x03 announces 4 literal bytes, here 00 00 80 3f. Then 0x20 0x40 asks for 3 bytes
    // from 65 bytes back, while only 4 have been produced. The header takes 73 bytes and the sizes
    // 8, so this second instruction lies at 73 + 8 + 5 = 86, the byte the table expects.
    return s + std::string("\x03\x00\x00\x80\x3f\x20\x40", 7);
}

// A text row of `values` coordinates: what a file written without line breaks looks like.
std::string one_long_line(std::size_t values) {
    // For 3 values the result is "0.25 1.25 2.25" and a newline. The table asks for 65 values, one
    // more than a row may give, and for 300000, which must be refused by the count of values
    // before the line is read to its end.
    std::string line;
    for (std::size_t i = 0; i < values; ++i) line += (i ? " " : "") + std::to_string(i % 1000) + ".25";
    return line + "\n";
}

std::string corrupt_crc(std::string gz) {
    // A gzip file ends with a 4-byte checksum and a 4-byte length, so the fifth byte from the end
    // is the last byte of the checksum. Changing one bit there leaves the compressed data intact,
    // and only the final check can notice it. `gz` is taken by value, so the caller's string keeps
    // its bytes.
    gz[gz.size() - 5] = static_cast<char>(gz[gz.size() - 5] ^ 1);
    return gz;
}

std::vector<malformed_case> malformed_cases() {
    // Byte positions can be checked by hand. In ply_truncated_binary, 7 floats follow a header of
    // 115 bytes, so vertex 3 starts at 115 + 24 = 139 and lacks two values. In npy_infinite the
    // data starts at 80 and the third float lies at 88. Literals such as "\xbf" "3,4" are split
    // because a hex escape takes every hex digit that follows it and would swallow the 3.
    return {
        // text
        {"text_wrong_column_count", "xyz", "1 2 3\n4 5 6\n7 8\n", "line 3", "2 columns, expected 3"},
        {"text_not_a_number", "csv", "x,y\n1,2\n3,abc\n", "line 3", "column 2: 'abc' is not a number"},
        {"text_nan", "xyz", "1 2\n# c\nnan 4\n", "line 3", "column 1: NaN coordinate"},
        {"text_infinite", "xyz", "1 2\n3 -inf\n", "line 2", "column 2: infinite coordinate"},
        {"text_float_overflow", "xyz", "1 2\n3 1e39\n", "line 2", "'1e39' is out of float range"},
        {"text_long_overflow", "xyz", "1 " + std::string(300, '9') + "\n", "line 1",
         "'" + std::string(32, '9') + "...' (300 bytes) is out of float range"},
        {"text_one_column", "xyz", "1\n2\n", "line 1", "1 column, expected at least 2"},
        {"text_empty_column", "csv", "1,2,3\n4,,6\n", "line 2", "column 2 is empty"},
        {"text_no_points", "xyz", "# only a comment\nx y z\n", "", "no points"},
        {"text_double_sign", "xyz", "1 +-2\n", "line 1", "column 2: '+-2' is not a number"},
        // Bytes that would cut, break or hide in a message are escaped.
        {"text_nul_byte", "xyz", std::string("1 2\n3 \0\n", 8), "line 2", "a NUL byte: binary data, not a text cloud"},
        {"text_binary_bytes", "xyz", "1 2\n\x01\xff 4\n", "line 2", "column 1: '\\x01\\xff' is not a number"},
        {"text_bom_inside", "csv",
         "1,2\n\xef\xbb\xbf"
         "3,4\n",
         "line 2", "'\\xef\\xbb\\xbf3' is not a number"},
        {"text_decimal_comma", "csv", "x;y\n1,5;2,5\n", "line 2",
         "column 1: '1,5' is not a number (write decimals with a point)"},
        {"text_columns_missing", "xyz", "1 2 3\n4 5\n", "line 2", "2 columns, but --columns 0,2 needs 3", {0, 2}},
        {"text_columns_not_a_number", "csv", "1,2,red\n3,x,blue\n", "line 2", "column 2: 'x' is not a number", {1, 0}},
        {"text_names_without_header",
         "csv",
         "1,2,3\n",
         "line 1",
         "--columns chooses columns by name, but the first row holds the number '1', not a header",
         {},
         {"z", "x"}},
        {"text_name_not_in_header",
         "csv",
         "x,y\n1,2\n",
         "line 1",
         "the header row has no column 'z' (--columns)",
         {},
         {"z", "x"}},
        {"text_name_twice_in_header",
         "csv",
         "z,x,Z\n1,2,3\n",
         "line 1",
         "the header row names two columns 'z'",
         {},
         {"z", "x"}},
        {"npy_names",
         "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 3), }", floats({1, 2, 3})),
         "",
         "a .npy file's columns have none",
         {},
         {"z", "x"}},
        // Files that are not text clouds are refused at the first line that shows it,
        // without being read whole.
        {"text_one_long_line", "xyz", one_long_line(300000), "line 1",
         "more than 64 values in a row; a row gives at most 64 coordinates unless --columns chooses them"},
        {"text_row_of_65_values", "csv", "x\n" + one_long_line(65), "line 2", "65 values in a row"},
        {"text_line_without_end", "xyz", std::string(longest_line + 1, '7'), "line 1",
         "longer than 1048576 bytes without a line break"},
        {"text_nul_in_comment", "xyz", std::string("1 2\n# \0\n3 4\n", 12), "line 2", "a NUL byte"},
        {"text_binary_header", "xyz",
         "\x7f"
         "ELF\x02\x01\x01\n1 2\n",
         "line 1", "control character '\\x7f' in the first row: binary data"},
        // PLY
        {"ply_truncated_binary", "ply", ply_binary_header + floats({1, 2, 3, 4, 5, 6, 7}), "byte 139",
         "truncated binary data: vertex 3 of 3 is incomplete"},
        {"ply_binary_data_after", "ply", ply_binary_header + floats({1, 2, 3, 4, 5, 6, 7, 8, 9}) + "\n", "byte 151",
         "1 byte after the last element the header declares"},
        {"ply_big_endian_truncated", "ply",
         std::string("ply\nformat binary_big_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                     "end_header\n") +
             std::string("\x3f\x80\x00\x00", 4),
         "byte 95", "truncated binary data: vertex 1 of 1 is incomplete"},
        {"ply_binary_double_out_of_range", "ply",
         "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty double x\nproperty double y\n"
         "end_header\n" +
             doubles({1, -1e300}),
         "byte 108", "property y of vertex 1 of 1: value -1e+300 is out of float range"},
        {"ply_unsupported_type", "ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty int128 x\nend_header\n1\n",
         "line 4", "unsupported property type 'int128'"},
        {"ply_list_coordinate", "ply",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar float x\nproperty float y\nend_header\n1 2 3\n",
         "line 3", "vertex property x is a list"},
        {"ply_unknown_format", "ply", "ply\nformat binary_middle_endian 1.0\nelement vertex 0\nend_header\n", "line 2",
         "unknown format 'binary_middle_endian'"},
        {"ply_empty", "ply", "", "", "empty file"},
        {"ply_no_magic", "ply", "plyx\n", "line 1", "not a PLY file"},
        {"ply_magic_then_binary", "ply", std::string("ply\0\0\0\0", 7), "line 1", "not a PLY file"},
        {"ply_nul_in_header", "ply", std::string("ply\nformat ascii 1.0\ncomment \0\n", 31), "line 3",
         "a NUL byte in the header"},
        {"ply_header_line_without_end", "ply", "ply\ncomment " + std::string(70000, 'x'), "line 2",
         "header line longer than 65536 bytes"},
        // A count in the header is checked against the file before anything is set aside.
        {"ply_huge_vertex_count", "ply",
         "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000000\nproperty float x\n"
         "property float y\nend_header\n" +
             floats({1, 2, 3}),
         "byte 118", "vertex 2 of 4000000000000 is incomplete (file has 122 bytes)"},
        {"ply_no_end_header", "ply", "ply\nformat ascii 1.0\nelement vertex 1\n", "line 3",
         "header ends without end_header"},
        {"ply_missing_y", "ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n", "line 3",
         "vertex element has no property y"},
        {"ply_no_vertex_element", "ply", "ply\nformat ascii 1.0\nelement face 0\nend_header\n", "",
         "no vertex element"},
        // ASCII rows must hold exactly the declared values: a row too short or too long
        // would otherwise shift every later vertex.
        {"ply_ascii_short_row", "ply", ply_ascii(3, "float", "1 2\n3 4\n5\n"), "line 9",
         "vertex 3 of 3 has 1 value, too few: property y is missing"},
        {"ply_ascii_long_row", "ply", ply_ascii(3, "float", "1 2\n3 4 5\n6 7\n"), "line 8",
         "vertex 2 of 3 has 3 values, expected 2"},
        {"ply_ascii_missing_rows", "ply", ply_ascii(3, "float", "1 2\n\n3 4\n"), "line 9",
         "file ends before vertex 3 of 3"},
        {"ply_ascii_data_after", "ply", ply_ascii(1, "float", "1 2\n\n3 4\n"), "line 9",
         "data after the last row the header declares"},
        {"ply_ascii_list_too_long", "ply",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nelement face 1\n"
         "property list uchar int vertex_indices\nend_header\n1 2\n5 0 1 2\n",
         "line 10", "property vertex_indices of face 1 of 1: the list announces 5 values, the row holds 3 more"},
        {"ply_ascii_not_a_number", "ply", ply_ascii(2, "float", "1 2\n3 y\n"), "line 8",
         "property y of vertex 2 of 2: 'y' is not a number"},
        {"ply_ascii_double_out_of_range", "ply", ply_ascii(1, "double", "1e300 2\n"), "line 7",
         "property x of vertex 1 of 1: '1e300' is out of float range"},
        {"ply_ascii_out_of_uchar_range", "ply", ply_ascii(1, "uchar", "255 256\n"), "line 7",
         "property y of vertex 1 of 1: '256' is out of uchar range"},
        {"ply_ascii_fraction_in_int", "ply", ply_ascii(1, "int16", "1.5 2\n"), "line 7",
         "'1.5' is not an integer (the type is short)"},
        {"ply_binary_nan", "ply",
         ply_binary_header + floats({1, 2, 3, 4, std::numeric_limits<float>::quiet_NaN(), 6, 7, 8, 9}), "byte 131",
         "property y of vertex 2 of 3: NaN coordinate"},
        {"ply_columns", "ply", ply_ascii(1, "float", "1 2\n"), "", "--columns applies to text and .npy files", {0, 1}},
        // A compressed file reports the fault of what it inflates to.
        {"ply_gz_short_row", "ply.gz", gzip(ply_ascii(2, "float", "1 2\n3\n")), "line 8",
         "vertex 2 of 2 has 1 value, too few"},
        // NPY
        {"npy_fortran_order", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': True, 'shape': (1, 2), }", floats({1, 2})), "byte 44",
         "fortran_order True is not supported"},
        {"npy_integer_dtype", "npy",
         npy_with_header("{'descr': '<i4', 'fortran_order': False, 'shape': (1, 2), }", floats({1, 2})), "byte 20",
         "unsupported dtype '<i4'"},
        {"npy_one_dimensional", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", floats({1, 2})), "byte 60",
         "array has 1 dimension, expected 2"},
        {"npy_truncated", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", floats({1, 2, 3, 4})),
         "byte 96", "truncated data: shape (2, 3) needs 24 bytes from byte 80, 16 present"},
        {"npy_infinite", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }",
                         floats({1, 2, std::numeric_limits<float>::infinity(), 4})),
         "byte 88", "row 2, column 1: infinite coordinate"},
        {"npy_f8_out_of_range", "npy",
         npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), }", doubles({1, 1e300})), "byte 88",
         "row 1, column 2: value 1e+300 is out of float range"},
        {"npy_bad_magic", "npy", "NUMPY not really", "byte 0", "not a NumPy .npy file"},
        {"npy_huge_shape", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (4000000000000, 3), }", floats({1, 2})),
         "byte 104", "needs 48000000000000 bytes from byte 96, 8 present"},
        {"npy_header_length_beyond_limit", "npy", std::string("\x93NUMPY\x02\x00\xff\xff\xff\x7f", 12), "byte 8",
         "header length 2147483647 is beyond"},
        {"npy_trailing_bytes", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 2), }", floats({1, 2, 3})), "byte 88",
         "4 bytes after the array data"},
        {"npy_columns_beyond",
         "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 3), }", floats({1, 2, 3})),
         "",
         "--columns names column 3, but the array has 3 columns (0 to 2 for --columns)",
         {0, 3}},
        // LAS
        {"las_compressed", "laz", las_with(104, '\x83'), "byte 104",
         "compressed LAS (LAZ) is not read: decompress it to .las first"},
        {"las_version_2", "las", las_with(24, '\x02'), "byte 24", "LAS version 2.2 is not read"},
        {"las_point_format_11", "las", las_with(104, '\x0b'), "byte 104", "point format 11 is not read"},
        {"las_records_too_short", "las", las_with(105, '\x13'), "byte 105",
         "point records of 19 bytes, less than the 20 of point format 0"},
        {"las_points_inside_header", "las", las_with(97, '\x00'), "byte 96", "inside the header"},
        {"las_zero_scale", "las", las_with(137, '\x00', 131), "byte 131", "the x scale 0 and offset"},
        {"las_truncated_points", "las", small_las().substr(0, small_las().size() - 5), "byte 346",
         "truncated point data: point 3 of 3 is incomplete (records of 20 bytes)"},
        {"las_truncated_header", "las", small_las().substr(0, 100), "byte 100", "truncated header"},
        // PCD
        {"pcd_no_data_line", "pcd", "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\n", "line 4",
         "the header ends without a DATA line"},
        {"pcd_unknown_keyword", "pcd", "VERSION 0.7\nFIELDS x y\nCOLOUR red\n", "line 3",
         "unknown header keyword 'COLOUR'"},
        {"pcd_sizes_disagree", "pcd", "VERSION 0.7\nFIELDS x y\nSIZE 4\nTYPE F F\nPOINTS 1\nDATA ascii\n1 2\n",
         "line 6", "FIELDS names 2 fields, but SIZE, TYPE or COUNT gives another number"},
        {"pcd_points_not_width_height", "pcd",
         "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nWIDTH 2\nHEIGHT 2\nPOINTS 3\nDATA ascii\n", "line 8",
         "POINTS 3 is not WIDTH 2 x HEIGHT 2"},
        {"pcd_ascii_nan", "pcd", "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 2\nDATA ascii\n1 2\nnan 4\n",
         "line 8", "point 2, field 'x': NaN coordinate"},
        {"pcd_ascii_short_row", "pcd", "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 2\nDATA ascii\n1 2\n3\n",
         "line 8", "point 2 has 1 values, expected 2"},
        {"pcd_ascii_missing_points", "pcd", "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 3\nDATA ascii\n1 2\n",
         "line 7", "the file ends before point 2 of 3"},
        {"pcd_no_x", "pcd", "VERSION 0.7\nFIELDS a b\nSIZE 4 4\nTYPE F F\nPOINTS 1\nDATA ascii\n1 2\n", "line 6",
         "no fields x and y"},
        {"pcd_coordinate_of_three_values", "pcd",
         "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nCOUNT 3 1\nPOINTS 1\nDATA ascii\n1 2 3 4\n", "line 7",
         "field 'x' holds 3 values a point"},
        {"pcd_binary_truncated", "pcd",
         "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 2\nDATA binary\n" + floats({1, 2, 3}), "byte 70",
         "truncated binary data: point 2 of 2 is incomplete"},
        {"pcd_compressed_corrupt", "pcd", corrupt_compressed_pcd(), "byte 86",
         "corrupt compressed data: a back reference before the start of the data"},
        {"pcd_compressed_beyond_ratio", "pcd",
         "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 50000000\nDATA binary_compressed\n" +
             std::string("\x04\x00\x00\x00\x00\x84\xd7\x17\x03\x00\x00\x80", 12),
         "byte 84", "a compressed block of 4 bytes cannot unpack to 400000000"},
        {"pcd_compressed_cut_short", "pcd",
         "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 2\nDATA binary_compressed\n" +
             std::string("\xf2\x00\x00\x00\x10\x00\x00\x00", 8) + std::string(40, '\0'),
         "byte 121", "the compressed block of 242 bytes is cut short: 40 present"},
        {"pcd_compressed_size_disagrees", "pcd",
         "VERSION 0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 1\nDATA binary_compressed\n" +
             std::string("\x02\x00\x00\x00\x07\x00\x00\x00\x00\x00", 10),
         "byte 77", "the compressed block unpacks to 7 bytes, but 1 points of 8 bytes take 8"},
        // gzip
        {"gz_truncated", "xyz.gz", small_gz.substr(0, small_gz.size() - 4),
         "byte " + std::to_string(small_gz.size() - 4), "truncated gzip data"},
        {"gz_bad_crc", "xyz", corrupt_crc(small_gz), "byte " + std::to_string(small_gz.size() - 4),
         "corrupt gzip data (incorrect data check)"},
        {"gz_data_after", "xyz", small_gz + "1 2\n", "byte " + std::to_string(small_gz.size()),
         "unexpected data after the end of the gzip stream"},
    };
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// malformed_case. Without it gtest would show the struct as a dump of raw bytes, which says
// nothing about the row that failed.
void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

// LAS files of every version and point format, near zero and far from it: the
// coordinates are the integers times the scale plus the offset, less the origin the
// reader reports (the header's minimum, rounded down, on axes that reach beyond
// 65536), rounded once to a float.
TEST(Las, EveryVersionAndPointFormat) {
    temp_dir dir("las");
    // `offset` is what the file's header declares and `base` is where the points are put, so the
    // two can differ: the fourth row lies millions of units out with offsets of zero. Points
    // spread up to 900 units from the base, so x and y pass 65536 in the third, fourth and fifth
    // rows, and z does so in none.
    const struct {
        unsigned minor, format;
        double scale, offset[3];
        double base[3];  // where the points lie
    } cases[] = {
        {0, 0, 0.01, {0, 0, 0}, {0, 0, 0}},
        {2, 1, 0.001, {0, 0, 0}, {-40, 10, 5}},
        {2, 3, 0.001, {500000, 4500000, 0}, {500123.5, 4500456.25, 80}},
        {3, 5, 0.01, {0, 0, 0}, {300000, 5000000, 1200}},  // far, with no offset to help
        {4, 6, 0.001, {500000, 4500000, 0}, {500000, 4500000, 0}},
        {4, 10, 0.0001, {-20, 0, 0}, {-20.5, 2, -3}},
    };
    // One generator with a fixed seed runs through all the cases, so adding or reordering rows
    // changes the points of the rows that follow.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> spread(0.0, 900.0);
    for (const auto& c : cases) {
        SCOPED_TRACE("LAS 1." + std::to_string(c.minor) + " format " + std::to_string(c.format));
        // 60 points stored as x, y, z in turn, 180 values; i % 3 gives the axis of value i
        // throughout the test.
        std::vector<double> xyz;
        for (int i = 0; i < 60; ++i)
            for (int a = 0; a < 3; ++a) xyz.push_back(c.base[a] + spread(rng));
        const std::string path = dir.file("cloud.las");
        write_bytes(path, las_bytes(xyz, c.minor, c.format, c.scale, c.offset));
        // The expected origin is worked out here without the reader. The extremes are taken over
        // las_coordinate, the values the file can hold, not over the numbers drawn, because
        // rounding to the scale can move the minimum across a whole number and so change its
        // floor.
        std::vector<double> origin(3, 0.0);
        bool far = false;
        for (int a = 0; a < 3; ++a) {
            double low = 1e300, high = -1e300;
            for (std::size_t i = a; i < xyz.size(); i += 3) {
                low = std::min(low, las_coordinate(xyz[i], c.scale, c.offset[a]));
                high = std::max(high, las_coordinate(xyz[i], c.scale, c.offset[a]));
            }
            // The choice is made for each axis alone. If the lowest x is 500130.27, the origin is
            // 500130 and the stored x values run from 0.27 to about 900, while z keeps an origin
            // of 0. The reason is precision: near 500000 neighbouring floats are 1/32 apart, far
            // coarser than a scale of 0.001.
            if (std::max(std::fabs(low), std::fabs(high)) > 65536) origin[a] = std::floor(low), far = true;
        }
        // The subtraction is done in double and the result is cast once. Casting first would round
        // the large coordinate to a float's spacing, and subtracting the origin could not bring
        // the lost digits back.
        std::vector<float> expected;
        for (std::size_t i = 0; i < xyz.size(); ++i)
            expected.push_back(static_cast<float>(las_coordinate(xyz[i], c.scale, c.offset[i % 3]) - origin[i % 3]));
        // The second read takes the same file compressed and in pieces of 13 bytes, under a name
        // ending in .las, so header fields and point records are split across pieces while the
        // outcome must stay the same.
        for (const point_cloud& read : {read_cloud(path), parse_cloud(path, gzip(read_bytes(path)), {}, 13)}) {
            EXPECT_EQ(read.dimension, 3u);
            EXPECT_EQ(read.coordinates, expected);
            // A near cloud must report an empty origin, not three zeros, which is why `far` is
            // kept apart from the values.
            EXPECT_EQ(read.origin, far ? origin : std::vector<double>());
            // rfind with position 0 can only match at the very start, so this checks that the
            // format's name begins with "LAS".
            EXPECT_EQ(read.format.rfind("LAS", 0), 0u) << read.format;
        }
        // Read for another cloud, the points take its origin instead.
        read_options options;
        // A given origin is taken as it is on all three axes, whether the cloud is near or far and
        // without flooring: 0.5 stays 0.5. This lets two clouds share one frame, where origins
        // chosen separately would make their distances meaningless.
        options.origin = {100.0, -3.0, 0.5};
        const point_cloud shifted = read_cloud(path, options);
        for (std::size_t i = 0; i < xyz.size(); ++i)
            ASSERT_EQ(shifted.coordinates[i],
                      static_cast<float>(las_coordinate(xyz[i], c.scale, c.offset[i % 3]) - options.origin[i % 3]));
    }
}

// The LZF decoder against the tests' own compressor, on data with long and short
// repeats; damaged blocks are refused, never read past.
TEST(Pcd, LzfBlocksDecodeToWhatWasPacked) {
    std::mt19937 rng(9);
    // An LZF literal run holds at most 32 bytes, so 31 and 33 lie on either side of that limit,
    // and size 1 leaves nothing to refer back to.
    for (const std::size_t size : {1, 31, 33, 300, 5000}) {
        std::string data;
        // About one step in three, once there are more than 10 bytes, copies an earlier stretch.
        // The start is at least 6 bytes before the end, and the length asked for is 3 to 302, cut
        // by substr at the end of the data. The longest exceed the 264 bytes one LZF back
        // reference can cover. The other steps add one of four byte values, so short repeats arise
        // by chance.
        while (data.size() < size) {
            if (rng() % 3 == 0 && data.size() > 10)
                data += data.substr(rng() % (data.size() - 5), 3 + rng() % 300);  // a repeat
            else
                data += static_cast<char>(rng() % 4);
        }
        // The last repeat may overshoot the wanted size; this trims it.
        data.resize(size);
        const std::string packed = lzf(data);
        // The output has exactly the unpacked size, with no room to spare, so the decoder must
        // fill it and stop there. On success it returns the number of input bytes used, which has
        // to be the whole block.
        std::vector<unsigned char> out(data.size());
        std::string fault;
        const auto* in = reinterpret_cast<const unsigned char*>(packed.data());
        EXPECT_EQ(quorix_tools::lzf_decompress(in, packed.size(), out.data(), out.size(), fault), packed.size());
        EXPECT_EQ(fault, "");
        EXPECT_EQ(std::string(out.begin(), out.end()), data);
        // Tries the block cut to about 16 shorter lengths, starting from nothing at all. For a
        // block of 300 bytes the step is 1 + 18 = 19; for one under 16 bytes it is 1, so every
        // shorter length is tried. The full length is left out, since that one is valid.
        for (std::size_t cut = 0; cut < packed.size(); cut += 1 + packed.size() / 16) {
            std::vector<unsigned char> room(data.size());
            // `fault` must be emptied before each call, or the text left by the previous cut would
            // satisfy the check below.
            fault.clear();
            quorix_tools::lzf_decompress(in, cut, room.data(), room.size(), fault);
            EXPECT_NE(fault, "") << "cut at " << cut;
        }
    }
}
void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.name; }

// An empty fixture that binds malformed_case to the suite. It is kept apart from Valid because the
// expectations are opposite.
class Malformed : public ::testing::TestWithParam<malformed_case> {};

// Turns a row's choice into the tool's option: {0, 2} becomes " --columns 0,2" and the names z and
// x become " --columns z,x". The leading space lets the caller append the result directly, and a
// row that chooses nothing adds nothing to the command.
std::string column_option(const std::vector<std::size_t>& columns, const std::vector<std::string>& names) {
    std::string list;
    for (const std::size_t c : columns) list += (list.empty() ? "" : ",") + std::to_string(c);
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + name;
    return list.empty() ? std::string() : " --columns " + list;
}

// Puts each bad file through three routes, read_cloud on the file, parse_cloud on the bytes and
// the command-line tool, and expects the same fault from each. An exception of another type is not
// caught here, so gtest reports it as a failure.
TEST_P(Malformed, NamesFilePlaceAndFault) {
    const malformed_case& c = GetParam();
    temp_dir dir("bad");
    const std::string path = dir.file(std::string(c.name) + "." + c.extension);
    write_bytes(path, c.bytes);
    const std::string expected = path + ": " + (c.location.empty() ? std::string() : c.location + ": ");
    read_options options;
    options.columns = c.columns;
    options.column_names = c.names;
    for (const bool from_memory : {false, true}) {
        SCOPED_TRACE(from_memory ? "parse_cloud" : "read_cloud");
        try {
            if (from_memory)
                parse_cloud(path, c.bytes, options);
            else
                read_cloud(path, options);
            // ADD_FAILURE records the failure and goes on, where FAIL would leave the test, so the
            // second reader and the tool are still tried.
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const input_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(expected, 0), 0u) << what;
            EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
            // One short line of printable text, whatever bytes the file holds.
            EXPECT_LT(what.size(), path.size() + 160) << what;
            // Bytes below 0x20 include the newline, the NUL and the escape character, so a message
            // that copied raw file content into its text would fail here.
            for (const char ch : what) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u) << what;
        }
    }
    // The tool reports the same line and exits with 1, writing no output file.
    const std::string output = dir.file("out.csv");
    // The quotes keep the shell from splitting the paths. The column list itself is valid in every
    // row, so even a choice the file cannot satisfy is a fault of the input with status 1, unlike
    // a malformed list, which gives status 2.
    const run_result r = run_cli(dir, "knn '" + path + "' -o '" + output + "'" + column_option(c.columns, c.names));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    // The output must not even be created, so the tool has to read its input successfully before
    // it opens the file named by -o.
    EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Files, Malformed, ::testing::ValuesIn(malformed_cases()),
                         [](const ::testing::TestParamInfo<malformed_case>& i) { return std::string(i.param.name); });

// Here the whole message is compared, not a fragment. These two failures concern the path itself,
// so no line or byte is named.
TEST(Readers, MissingFileAndDirectoryAreNamed) {
    temp_dir dir("missing");
    const std::string path = dir.file("absent.ply");
    try {
        read_cloud(path);
        FAIL() << "no error";
    } catch (const input_error& e) {
        EXPECT_EQ(std::string(e.what()), path + ": cannot open: No such file or directory");
    }
    EXPECT_EQ(run_cli(dir, "radius --radius 1 '" + path + "'").status, 1);
    // A directory needs a message of its own because on Linux it can be opened for reading, and
    // only the read that follows fails.
    try {
        read_cloud(dir.path());
        FAIL() << "no error";
    } catch (const input_error& e) {
        EXPECT_EQ(std::string(e.what()), dir.path() + ": is a directory");
    }
}

// Files the readers must accept as they are, and the coordinates they hold.
struct valid_case {
    const char* name;
    const char* extension;
    std::string bytes;
    std::size_t dimension;
    // Row after row, each holding the chosen columns in the order they were chosen: columns {1, 0}
    // of the row 1,2,red give 2, 1.
    std::vector<float> coordinates;
    std::vector<std::size_t> columns = {};
    std::vector<std::string> names = {};  // --columns by the header row's names
};

std::string big_endian_ply() {
    // The types are the sized aliases int16, uint8 and float64. A vertex takes 2 + 1 + 8 = 11
    // bytes, so the second one starts at an odd distance from the first, and the values cannot all
    // be aligned in memory.
    std::string s =
        "ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty int16 x\nproperty uint8 y\n"
        "property float64 z\nend_header\n";
    // The first vertex is -2, 200, 0.25 and the second 300, 0, 1e-50. Byte order shows in x: 300
    // is stored as 01 2c and would read as 11265 the other way round. The 200 would turn negative
    // if uint8 were taken as signed, and 1e-50 has to become 0 in a float.
    for (const int i : {0, 1}) {
        append_ordered<std::int16_t>(s, static_cast<std::int16_t>(i ? 300 : -2), true);
        append_ordered<std::uint8_t>(s, static_cast<std::uint8_t>(i ? 0 : 200), true);
        append_ordered<double>(s, i ? 1e-50 : 0.25, true);
    }
    return s;
}

std::vector<valid_case> valid_cases() {
    // The smallest float above zero is about 1.4e-45, so 1e-50 becomes 0 and 1e-45 becomes that
    // smallest value, while 1e-40 is kept as a subnormal. 4294967295 has no exact float and
    // becomes 4294967296 on both sides of the comparison. text_columns_ragged_rows shows that,
    // with chosen columns, a row only has to reach the highest one: "4 5" is enough for 0,1, while
    // the malformed table refuses it for 0,2.
    return {
        // One rule for tiny values everywhere: the nearest float, 0 or a subnormal.
        {"text_tiny_values", "xyz", "1e-50 2\n+3 1e-40\n-1e-50 1e-45\n", 2, {0, 2, 3, 1e-40f, -0.0f, 1e-45f}},
        {"ply_ascii_tiny_float", "ply", ply_ascii(1, "float", "1e-50 2\n"), 2, {0, 2}},
        {"npy_f8_tiny",
         "npy",
         npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2), }", doubles({1e-50, 2})),
         2,
         {0, 2}},
        {"text_bom_header", "csv", "\xef\xbb\xbfx,y\n1,2\n3,4\n", 2, {1, 2, 3, 4}},
        {"text_bom_data",
         "xyz",
         "\xef\xbb\xbf"
         "1 2\n",
         2,
         {1, 2}},
        {"text_semicolons", "csv", "1;2;3\n4 ; 5;6\r\n", 3, {1, 2, 3, 4, 5, 6}},
        {"text_semicolon_header", "csv", "x;y\n-1;2.5\n", 2, {-1, 2.5f}},
        {"text_columns_xyzrgb", "xyz", "x y z r g b\n1 2 3 255 0 0\n4 5 6 0 255 0\n", 3, {1, 2, 3, 4, 5, 6}, {0, 1, 2}},
        {"text_columns_reordered_labels", "csv", "1,2,red\n3,4,blue\n", 2, {2, 1, 4, 3}, {1, 0}},
        {"text_columns_ragged_rows", "xyz", "1 2 3\n4 5\n", 2, {1, 2, 4, 5}, {0, 1}},
        {"text_columns_by_name",
         "csv",
         "# scan\nX,\"y\",z,intensity\n1,2,3,9\n4,5,6,9\n",
         2,
         {3, 1, 6, 4},
         {},
         {"z", "x"}},
        // A header longer than the first block a file read looks at.
        {"npy_f4_long_header",
         "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }" + std::string(5000, ' '),
                         floats({1, 2, 3, 4})),
         2,
         {1, 2, 3, 4}},
        {"npy_columns",
         "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", floats({1, 2, 3, 4, 5, 6})),
         2,
         {3, 1, 6, 4},
         {2, 0}},
        {"ply_ascii_integer_types",
         "ply",
         "ply\nformat ascii 1.0\nelement vertex 2\nproperty char x\nproperty ushort y\nproperty uint z\n"
         "end_header\n-128 65535 4294967295\n+5 0 7\n",
         3,
         {-128, 65535, 4294967295.0f, 5, 0, 7}},
        {"ply_big_endian_mixed_types", "ply", big_endian_ply(), 3, {-2, 200, 0.25f, 300, 0, 0}},
        {"ply_bom_and_blank_lines",
         "ply",
         "\xef\xbb\xbf" + ply_ascii(2, "float", "1 2\n\n  \n3 4 \r\n\n"),
         2,
         {1, 2, 3, 4}},
        {"gz_concatenated_members", "xyz", gzip("1 2\n") + gzip("3 4\n"), 2, {1, 2, 3, 4}},
    };
}

void PrintTo(const valid_case& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; each row of valid_cases becomes one test.
class Valid : public ::testing::TestWithParam<valid_case> {};

// Reads each file from disk and from memory with the row's columns. The floats are compared with
// ==, under which 0 and -0 are equal.
TEST_P(Valid, ReadsTheCoordinates) {
    const valid_case& c = GetParam();
    temp_dir dir("valid");
    const std::string path = dir.file(std::string(c.name) + "." + c.extension);
    write_bytes(path, c.bytes);
    read_options options;
    options.columns = c.columns;
    options.column_names = c.names;
    for (const point_cloud& read : {read_cloud(path, options), parse_cloud(path, c.bytes, options)}) {
        EXPECT_EQ(read.dimension, c.dimension);
        EXPECT_EQ(read.coordinates, c.coordinates);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Valid, ::testing::ValuesIn(valid_cases()),
                         [](const ::testing::TestParamInfo<valid_case>& i) { return std::string(i.param.name); });

// The parser gives either numbers or names, never a mixture. A single bad entry refuses the whole
// list, so spaces, empty entries and a trailing comma are refused too. Names are compared without
// regard to case, which makes "x,X" a repeat.
TEST(Readers, ColumnListsAreParsedStrictly) {
    const struct {
        const char* text;
        std::vector<std::size_t> columns;  // both empty: refused
        std::vector<std::string> names;
        const char* problem;
    } cases[] = {
        {"0,1,2", {0, 1, 2}, {}, ""},
        {"5,0", {5, 0}, {}, ""},
        {"x,y", {}, {"x", "y"}, ""},
        {"Z,intensity", {}, {"Z", "intensity"}, ""},
        {"", {}, {}, "expects 0-based column numbers or a header row's names"},
        {"0,,1", {}, {}, "expects"},
        {"0,1,", {}, {}, "expects"},
        {"-1,2", {}, {}, "expects"},  // a name among numbers
        {"x,1", {}, {}, "expects"},
        {"1, 2", {}, {}, "expects"},
        {"1,1", {}, {}, "names column 1 twice"},
        {"x,X", {}, {}, "names column X twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        read_options options;
        std::string problem;
        // The parser must return true exactly for the rows that list columns or names. For refused
        // rows both lists in the table are empty, so the two checks below also require that a
        // refusal leaves no partial list in the options.
        EXPECT_EQ(quorix_tools::parse_column_list(c.text, options, problem), !c.columns.empty() || !c.names.empty());
        EXPECT_EQ(options.columns, c.columns);
        EXPECT_EQ(options.column_names, c.names);
        // The empty text of the accepted rows is found in any string, so this line only tests the
        // rows that are refused.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // The tool takes --columns for the cloud and the query points, and refuses a bad list as a usage error.
    temp_dir dir("columns");
    // With columns 2,0 the cloud becomes (0, 0) and (5, 9) and the query becomes (4, 9). The
    // nearest point is the second, index 1, at a squared distance of 1; without the option that
    // distance would be 64 + 1 = 65. The result is therefore right only if the choice and its
    // order reach both files.
    const std::string cloud = dir.file("cloud.xyz"), queries = dir.file("queries.xyz");
    write_bytes(cloud, "0 9 0\n9 9 5\n");
    write_bytes(queries, "9 1 4\n");
    const run_result r = run_cli(dir, "knn '" + cloud + "' -q '" + queries + "' --columns 2,0");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<csv_row> rows = parse_csv(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].index, 1u);
    EXPECT_EQ(rows[0].squared_distance, 1.0f);
    const run_result bad = run_cli(dir, "knn '" + cloud + "' --columns 1,1");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--columns names column 1 twice"), std::string::npos) << bad.err;
}

// What a reader makes of a file, whole: the cloud, or the message that refuses it.
std::string outcome(const std::string& name, const std::string& bytes, const read_options& options, std::size_t piece) {
    // The name is only used for the format and in messages; no such file has to exist. The text
    // holds dimension, format and coordinates, so a piece size that changed the detected format
    // would show even with equal coordinates. Only input_error is turned into text, and any other
    // exception fails the test.
    try {
        const point_cloud cloud = parse_cloud(name, bytes, options, piece);
        std::string text = std::to_string(cloud.dimension) + " " + cloud.format + ":";
        for (const float v : cloud.coordinates) text += " " + shortest(v);
        return text;
    } catch (const input_error& e) {
        return std::string("error: ") + e.what();
    }
}

// Every file of the tables read as a pipe delivers it, a few bytes or a byte at a time,
// without its size told beforehand: the readers parse as the bytes arrive, and must come
// to the same cloud or the same message however the bytes are cut.
TEST(Readers, SameOutcomeHoweverTheBytesArrive) {
    // Malformed and valid rows are different types with the same two fields, so this takes the
    // fields and lets both go into one list.
    const auto options_of = [](const std::vector<std::size_t>& columns, const std::vector<std::string>& names) {
        read_options options;
        options.columns = columns;
        options.column_names = names;
        return options;
    };
    // Each entry holds the case name for the trace, a file name made of "f." and the extension,
    // the bytes and the options. The round-trip files are included so that the well-formed binary
    // and compressed formats are cut up too.
    std::vector<std::tuple<std::string, std::string, std::string, read_options>> files;
    for (const malformed_case& c : malformed_cases())
        files.emplace_back(c.name, std::string("f.") + c.extension, c.bytes, options_of(c.columns, c.names));
    for (const valid_case& c : valid_cases())
        files.emplace_back(c.name, std::string("f.") + c.extension, c.bytes, options_of(c.columns, c.names));
    for (const round_trip_case& c : round_trips)
        files.emplace_back(c.name, std::string("f.") + c.extension, c.write(make_cloud(37, c.dimension, 5, true)),
                           read_options());
    // The last binding is the whole read_options, not just the column numbers.
    for (const auto& [case_name, name, bytes, columns] : files) {
        SCOPED_TRACE(case_name);
        // The largest size_t as piece size hands the bytes over in one go, which gives the
        // reference for the other sizes.
        const std::string whole = outcome(name, bytes, columns, std::size_t(-1));
        // Pieces of 1 byte split every number, header line, byte-order mark and magic. 7 does not
        // divide the usual value sizes, so cuts fall at changing places within values. 4096 cuts
        // only longer files, and a size one above the file's length delivers everything at once
        // again.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size() + 1}) {
            if (piece == 1 && bytes.size() > 100000) continue;  // a megabyte a byte at a time proves little more
            EXPECT_EQ(outcome(name, bytes, columns, piece), whole) << "pieces of " << piece;
        }
    }
}

// With QUORIX_WRITE_READER_SEEDS=DIR, writes every file of the tables above to DIR as
// a seed of the readers' fuzzer: one byte choosing the name and options (see
// tests/fuzz/quorix_read_fuzz.cpp; the rows that choose columns by name use z,x, as
// the fuzzer does), then the file.
TEST(Readers, WritesFuzzSeedsWhenAsked) {
    const char* dir = std::getenv("QUORIX_WRITE_READER_SEEDS");
    // Without the variable the test is reported as skipped, so ordinary runs write nothing outside
    // their own directories.
    if (!dir) GTEST_SKIP() << "QUORIX_WRITE_READER_SEEDS is not set";
    const auto selector = [](const std::string& extension, bool columns, bool names) {
        // Takes the part before the first dot, so "ply.gz" counts as "ply"; without a dot, find
        // gives npos and the whole text is kept. The comparison below is case-sensitive, which
        // fits the two tables used here, whose extensions are in lower case.
        const std::string base = extension.substr(0, extension.find('.'));
        const char format = base == "ply"                    ? 1
                            : base == "npy"                  ? 2
                            : base == "las" || base == "laz" ? 64
                            : base == "pcd"                  ? 65
                                                             : 0;
        // The added 4 and 32 do not overlap the bits of 0, 1, 2, 64 and 65, so every combination
        // keeps its own value: an .npy file with columns chosen by name gives 2 + 32 = 34. The
        // largest sum is 65 + 4 + 32 = 101, which fits a signed char. The result must be a char so
        // that adding the file's string puts one byte in front of it.
        return static_cast<char>(format + (columns ? 4 : 0) + (names ? 32 : 0));
    };
    // The fuzzer's inputs are at most a few KiB: rows that need a megabyte to show their
    // fault are left out.
    constexpr std::size_t largest_seed = 65536;
    // Seeds are named after their rows alone, and both tables write to the same directory, so a
    // name used in both would leave only the valid file. The round-trip table is not written.
    for (const malformed_case& c : malformed_cases())
        if (c.bytes.size() <= largest_seed)
            write_bytes(std::string(dir) + "/" + c.name,
                        selector(c.extension, !c.columns.empty(), !c.names.empty()) + c.bytes);
    for (const valid_case& c : valid_cases())
        if (c.bytes.size() <= largest_seed)
            write_bytes(std::string(dir) + "/" + c.name,
                        selector(c.extension, !c.columns.empty(), !c.names.empty()) + c.bytes);
}

}  // namespace
