// The cloud readers: round trips through every format, and malformed files, each
// of which must give a one-line message naming the file, the place and the fault,
// and exit status 1 from the tool.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files.hpp"
#include "point_cloud.hpp"

namespace {

using namespace quorix_tools_test;
using quorix_tools::input_error;
using quorix_tools::read_cloud;

struct round_trip_case {
    const char* name;
    const char* extension;
    std::size_t dimension;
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
    {"npy_f4_3d", "npy", 3, [](const point_cloud& c) { return npy_bytes(c, false); }},
    {"npy_f8_2d", "npy", 2, [](const point_cloud& c) { return npy_bytes(c, true); }},
    {"npy_f4_7d", "npy", 7, [](const point_cloud& c) { return npy_bytes(c, false); }},
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, ReadsBackWhatWasWritten) {
    const round_trip_case& c = GetParam();
    temp_dir dir("io");
    for (const bool grid : {false, true}) {
        const std::uint32_t seed = 1000 + static_cast<std::uint32_t>(c.dimension);
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) + (grid ? " grid" : " uniform"));
        const point_cloud written = make_cloud(37, c.dimension, seed, grid);
        const std::string path = dir.file(std::string("cloud.") + c.extension);
        write_bytes(path, c.write(written));
        const point_cloud read = read_cloud(path);
        EXPECT_EQ(read.dimension, written.dimension);
        EXPECT_EQ(read.coordinates, written.coordinates);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(round_trips),
                         [](const ::testing::TestParamInfo<round_trip_case>& i) { return std::string(i.param.name); });

struct malformed_case {
    const char* name;
    const char* extension;
    std::string bytes;
    const char* location;  // "" when the fault concerns the whole file
    const char* fragment;
};

std::string npy_with_header(const std::string& dict, const std::string& data) {
    std::string header = dict;
    while ((10 + header.size() + 1) % 16 != 0) header += ' ';
    header += '\n';
    std::string s("\x93NUMPY\x01\x00", 8);
    append_raw<std::uint16_t>(s, static_cast<std::uint16_t>(header.size()));
    return s + header + data;
}

std::string floats(std::initializer_list<float> values) {
    std::string s;
    for (float v : values) append_raw<float>(s, v);
    return s;
}

const std::string ply_binary_header =
    "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float "
    "z\nend_header\n";

std::vector<malformed_case> malformed_cases() {
    return {
        // text
        {"text_wrong_column_count", "xyz", "1 2 3\n4 5 6\n7 8\n", "line 3", "2 columns, expected 3"},
        {"text_not_a_number", "csv", "x,y\n1,2\n3,abc\n", "line 3", "column 2: 'abc' is not a number"},
        {"text_nan", "xyz", "1 2\n# c\nnan 4\n", "line 3", "column 1: NaN coordinate"},
        {"text_infinite", "xyz", "1 2\n3 -inf\n", "line 2", "column 2: infinite coordinate"},
        {"text_float_overflow", "xyz", "1 2\n3 1e39\n", "line 2", "'1e39' is out of float range"},
        {"text_one_column", "xyz", "1\n2\n", "line 1", "1 column, expected at least 2"},
        {"text_empty_column", "csv", "1,2,3\n4,,6\n", "line 2", "column 2 is empty"},
        {"text_no_points", "xyz", "# only a comment\nx y z\n", "", "no points"},
        // PLY
        {"ply_truncated_binary", "ply", ply_binary_header + floats({1, 2, 3, 4, 5, 6, 7}), "byte 139",
         "truncated binary data: vertex 2 of 3 is incomplete"},
        {"ply_unsupported_type", "ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty int128 x\nend_header\n1\n",
         "line 4", "unsupported property type 'int128'"},
        {"ply_integer_coordinate", "ply",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty int x\nproperty float y\nend_header\n1 2\n", "line 3",
         "unsupported property type for vertex x: int"},
        {"ply_big_endian", "ply", "ply\nformat binary_big_endian 1.0\nelement vertex 0\nend_header\n", "line 2",
         "unsupported format binary_big_endian"},
        {"ply_empty", "ply", "", "", "empty file"},
        {"ply_no_magic", "ply", "plyx\n", "line 1", "not a PLY file"},
        {"ply_no_end_header", "ply", "ply\nformat ascii 1.0\nelement vertex 1\n", "line 3",
         "header ends without end_header"},
        {"ply_missing_y", "ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n", "line 3",
         "vertex element has no property y"},
        {"ply_no_vertex_element", "ply", "ply\nformat ascii 1.0\nelement face 0\nend_header\n", "",
         "no vertex element"},
        {"ply_ascii_short", "ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nend_header\n1 2\n3 4\n5\n",
         "line 9", "file ends before property y of vertex 2 of 3"},
        {"ply_ascii_not_a_number", "ply",
         "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nend_header\n1 2\n3 y\n",
         "line 8", "'y' in property y of vertex 1 of 2 is not a number"},
        {"ply_binary_nan", "ply",
         ply_binary_header + floats({1, 2, 3, 4, std::numeric_limits<float>::quiet_NaN(), 6, 7, 8, 9}), "byte 131",
         "NaN value in property y of vertex 1 of 3"},
        // NPY
        {"npy_fortran_order", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': True, 'shape': (1, 2), }", floats({1, 2})), "byte 44",
         "fortran_order True is not supported"},
        {"npy_integer_dtype", "npy",
         npy_with_header("{'descr': '<i4', 'fortran_order': False, 'shape': (1, 2), }", floats({1, 2})), "byte 20",
         "unsupported dtype '<i4'"},
        {"npy_one_dimensional", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }", floats({1, 2})), "byte 60",
         "array has 1 dimensions, expected 2"},
        {"npy_truncated", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", floats({1, 2, 3, 4})),
         "byte 96", "truncated data: shape (2, 3) needs 24 bytes from byte 80, 16 present"},
        {"npy_infinite", "npy",
         npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }",
                         floats({1, 2, std::numeric_limits<float>::infinity(), 4})),
         "byte 88", "row 1, column 0: infinite coordinate"},
        {"npy_bad_magic", "npy", "NUMPY not really", "byte 0", "not a NumPy .npy file"},
    };
}

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.name; }

class Malformed : public ::testing::TestWithParam<malformed_case> {};

TEST_P(Malformed, NamesFilePlaceAndFault) {
    const malformed_case& c = GetParam();
    temp_dir dir("bad");
    const std::string path = dir.file(std::string(c.name) + "." + c.extension);
    write_bytes(path, c.bytes);
    std::string expected = path + ": " + (*c.location ? std::string(c.location) + ": " : std::string());
    try {
        read_cloud(path);
        ADD_FAILURE() << "no error for " << c.name;
    } catch (const input_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(expected, 0), 0u) << what;
        EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    // The tool reports the same line and exits with 1, writing no output file.
    const std::string output = dir.file("out.csv");
    const run_result r = run_cli(dir, "knn '" + path + "' -o '" + output + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Files, Malformed, ::testing::ValuesIn(malformed_cases()),
                         [](const ::testing::TestParamInfo<malformed_case>& i) { return std::string(i.param.name); });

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
    try {
        read_cloud(dir.path());
        FAIL() << "no error";
    } catch (const input_error& e) {
        EXPECT_EQ(std::string(e.what()), dir.path() + ": is a directory");
    }
}

TEST(Readers, TinyValuesReadAsFloatsNotErrors) {
    temp_dir dir("tiny");
    const std::string path = dir.file("tiny.xyz");
    write_bytes(path, "1e-50 2\n+3 1e-40\n");
    const point_cloud c = read_cloud(path);
    ASSERT_EQ(c.coordinates.size(), 4u);
    EXPECT_EQ(c.coordinates[0], 0.0f);
    EXPECT_EQ(c.coordinates[2], 3.0f);
    EXPECT_EQ(c.coordinates[3], static_cast<float>(1e-40));
}

}  // namespace
