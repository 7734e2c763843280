// The program's saved trees end to end: quorix index writes a tree that every query
// command answers from, given as --index or as the cloud, with rows identical byte for
// byte to those of a build from the cloud; what the command line asks that the saved
// tree cannot give is refused, and so is every damaged file, with one line; quorix info
// describes the file. Trees saved by the library and the Python package's settings are
// read too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <quorix/build_tree.hpp>
#include <quorix/compact_tree.hpp>
#include <quorix/index_file.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/split_policies.hpp>
#include <quorix/vector4f.hpp>

#include "cloud_files.hpp"

namespace {

using namespace quorix_tools_test;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A refusal: the status, nothing on standard output, one line on standard error.
void expect_refused(const run_result& r, int status, const std::string& fragment) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
    EXPECT_EQ(r.err.rfind("quorix: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
}

struct round_trip_case {
    const char* name;
    const char* format;
    std::size_t dimension;
    bool grid;  // coordinates on a coarse grid: ties and duplicates everywhere
    const char* build_options;
};

void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.name; }

const round_trip_case round_trip_cases[] = {
    {"text_3d_default", "xyz", 3, true, ""},
    // The index holds 3-D points with z = 0 (the policy has no 2-D sphere search), knn
    // and approx build 2-D ones.
    {"ply_2d_highest_variance", "ply", 2, true, "--policy highest_variance --leaf-size 4"},
    {"npy_5d_default", "npy", 5, false, "--leaf-size 8"},
    {"csv_2d_approximate_alias", "csv", 2, true, "--policy approximate --leaf-size 1 --threads 2"},
    {"npy_3d_approximate_balanced", "npy", 3, false, "--policy approximate_balanced"},
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// Every query command, on the query file and on the cloud itself, writes the same
// bytes from the saved tree, named by --index or given as the cloud, as from a build.
TEST_P(RoundTrip, RowsFromTheIndexAreTheBuildsByteForByte) {
    const round_trip_case& c = GetParam();
    temp_dir dir("index-round-trip");
    const std::string cloud = write_cloud(dir, "cloud", c.format, make_cloud(500, c.dimension, 11, c.grid));
    const std::string queries = write_cloud(dir, "queries", "xyz", make_cloud(60, c.dimension, 12, c.grid));
    // Named without the extension: the file is told by its first bytes.
    const std::string index = dir.file("saved");
    const std::string options = std::string(" ") + c.build_options + " ";
    const run_result made = run_cli(dir, "index" + options + "-o " + quoted(index) + " " + quoted(cloud));
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(made.out.empty());

    const std::string radius = c.grid ? "1.5" : "14";
    const std::vector<std::string> commands = {
        "knn -k 7",
        "knn -k 7 --tie-break index",
        "knn -k 3 --max-distance " + radius,
        "approx -k 6",
        "approx -k 6 --epsilon 0.5 --max-leaves 2",
        "radius -r " + radius,
        "radius --sort --distances plain -r " + radius,
    };
    for (const std::string& command : commands)
        for (const std::string& asked : {"-q " + quoted(queries), std::string("--exclude-self")}) {
            SCOPED_TRACE(command + " " + asked);
            const std::string line = command + options + asked + " ";
            const run_result built = run_cli(dir, line + quoted(cloud));
            ASSERT_EQ(built.status, 0) << built.err;
            ASSERT_GT(built.out.size(), std::string("query,rank,index,squared_distance\n").size());
            const run_result by_option = run_cli(dir, line + "--index " + quoted(index));
            EXPECT_EQ(by_option.status, 0) << by_option.err;
            EXPECT_TRUE(by_option.out == built.out) << "--index differs";
            // The build options are optional with a saved tree.
            const run_result as_cloud = run_cli(dir, command + " " + asked + " " + quoted(index));
            EXPECT_EQ(as_cloud.status, 0) << as_cloud.err;
            EXPECT_TRUE(as_cloud.out == built.out) << "the index as the cloud differs";
        }
    // NumPy outputs go through the same rows.
    const std::string npz_built = dir.file("built.npz"), npz_saved = dir.file("saved.npz");
    ASSERT_EQ(run_cli(dir, "knn -k 4" + options + "-o " + quoted(npz_built) + " " + quoted(cloud)).status, 0);
    ASSERT_EQ(run_cli(dir, "knn -k 4 -o " + quoted(npz_saved) + " " + quoted(index)).status, 0);
    EXPECT_TRUE(read_bytes(npz_built) == read_bytes(npz_saved));
}

INSTANTIATE_TEST_SUITE_P(Clouds, RoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const ::testing::TestParamInfo<round_trip_case>& i) { return std::string(i.param.name); });

// A LAS tile far from the origin is saved relative to its own origin (as the query
// commands read it); the file keeps it, and query points in map coordinates are read
// relative to it again, so the rows match a build's.
TEST(Origin, LasTileAndTextCloudKeepTheirFrame) {
    temp_dir dir("index-origin");
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> metres(0.0, 500.0);
    const double offset[3] = {500000, 4500000, 0};
    std::vector<double> xyz;
    for (int i = 0; i < 2000; ++i)
        for (const double base : {500000.0, 4500000.0, 100.0})
            xyz.push_back(las_coordinate(base + metres(rng), 0.001, offset[xyz.size() % 3]));
    std::string text = "x,y,z\n";
    for (int q = 0; q < 30; ++q) {
        char row[96];
        std::snprintf(row, sizeof row, "%.3f,%.3f,%.3f\n", 500000.0 + metres(rng), 4500000.0 + metres(rng),
                      100.0 + metres(rng));
        text += row;
    }
    const std::string las = dir.file("tile.las"), queries = dir.file("queries.csv"), index = dir.file("tile.qix");
    write_bytes(las, las_bytes(xyz, 4, 7, 0.001, offset));
    write_bytes(queries, text);
    ASSERT_EQ(run_cli(dir, "index -o " + quoted(index) + " " + quoted(las)).status, 0);
    const run_result info = run_cli(dir, "info " + quoted(index));
    EXPECT_NE(info.out.find("origin      x 500000 y 4500000 z 0"), std::string::npos) << info.out;
    for (const char* command : {"knn -k 3 --distances plain", "radius -r 20 --sort"}) {
        SCOPED_TRACE(command);
        const run_result built = run_cli(dir, std::string(command) + " -q " + quoted(queries) + " " + quoted(las));
        ASSERT_EQ(built.status, 0) << built.err;
        const run_result saved = run_cli(dir, std::string(command) + " -q " + quoted(queries) + " " + quoted(index));
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_TRUE(saved.out == built.out);
    }
    // --origin on a text cloud: kept to the last bit, and --origin auto or the same
    // origin again are no conflict.
    const std::string cloud = dir.file("map.xyz");
    std::string map_text;
    for (int i = 0; i < 400; ++i) {
        char row[96];
        std::snprintf(row, sizeof row, "%.3f %.3f %.3f\n", 650000.1 + metres(rng), 5200000.7 + metres(rng),
                      metres(rng));
        map_text += row;
    }
    write_bytes(cloud, map_text);
    const std::string origin = " --origin 650000.1,5200000.7,0.3 ";
    const std::string map_index = dir.file("map.qix");
    ASSERT_EQ(run_cli(dir, "index" + origin + "-o " + quoted(map_index) + " " + quoted(cloud)).status, 0);
    EXPECT_NE(run_cli(dir, "info --json " + quoted(map_index))
                  .out.find("\"origin\": [650000.09999999998, 5200000.7000000002, 0.29999999999999999]"),
              std::string::npos);
    const std::string built = run_cli(dir, "knn -k 2" + origin + "-q " + quoted(cloud) + " " + quoted(cloud)).out;
    for (const std::string& given : {origin, std::string(" --origin auto "), std::string(" ")}) {
        const run_result saved = run_cli(dir, "knn -k 2" + given + "-q " + quoted(cloud) + " " + quoted(map_index));
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_TRUE(saved.out == built) << given;
    }
}

struct refusal_case {
    const char* name;
    const char* arguments;  // INDEX, CLOUD and QUERIES stand for the files
    int status;
    const char* message;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

const refusal_case refusal_cases[] = {
    {"other_policy", "knn --policy highest_variance INDEX", 2,
     "--policy highest_variance conflicts with INDEX, a tree split by approximate_balanced"},
    {"other_leaf_size", "radius -r 1 --leaf-size 32 --index INDEX", 2,
     "--leaf-size 32 conflicts with INDEX, a tree of leaf size 16"},
    {"other_origin", "approx --origin 1,0,0 INDEX", 2, "--origin 1,0,0 conflicts with INDEX, whose origin is none"},
    {"columns_of_the_saved_cloud", "knn --columns 0,1,2 INDEX", 2, "--columns chooses a cloud's coordinates"},
    {"cloud_and_index", "knn --index INDEX CLOUD", 2, "knn takes a cloud file or --index, not both"},
    {"index_from_standard_input", "knn --index -", 2, "--index needs a file"},
    {"cloud_as_index", "knn --index CLOUD", 1, "CLOUD: not a Quorix index file"},
    {"index_as_query_points", "knn -q INDEX CLOUD", 1, "INDEX: a Quorix index file, not a cloud"},
    {"index_of_an_index", "index -o OUTPUT INDEX", 1, "INDEX: a Quorix index file, not a cloud"},
    {"query_points_of_another_dimension", "knn -q QUERIES INDEX", 1,
     "query points have 2 coordinates, the index INDEX has 3"},
    {"index_without_output", "index CLOUD", 2, "index needs -o FILE"},
    {"index_to_standard_output", "index -o - CLOUD", 2, "index writes to a file"},
    {"info_columns_of_an_index", "info --columns 0,1 INDEX", 2, "--columns applies to clouds"},
};

class Refusal : public ::testing::TestWithParam<refusal_case> {};

// What the saved tree cannot give is refused with one line, whatever else is right:
// the same options as the index was made with are accepted.
TEST_P(Refusal, OneLineAndNoRows) {
    const refusal_case& c = GetParam();
    temp_dir dir("index-refusal");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(100, 3, 3, true));
    const std::string queries = write_cloud(dir, "queries", "xyz", make_cloud(10, 2, 4, true));
    const std::string index = dir.file("cloud.qix"), output = dir.file("other.qix");
    const std::string made = "--policy approximate_balanced --leaf-size 16 -o " + quoted(index) + " " + quoted(cloud);
    ASSERT_EQ(run_cli(dir, "index " + made).status, 0);
    ASSERT_EQ(run_cli(dir, "knn --policy approximate --leaf-size 16 --origin auto " + quoted(index)).status, 0);
    ASSERT_EQ(run_cli(dir, "knn --origin 0,0,0 " + quoted(index)).status, 0);  // no origin is 0, 0, 0
    auto substitute = [&](std::string text, bool quote) {
        for (const auto& [name, path] : {std::pair<std::string, std::string>{"INDEX", index},
                                         {"CLOUD", cloud},
                                         {"QUERIES", queries},
                                         {"OUTPUT", output}})
            for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), quote ? quoted(path) : path);
        return text;
    };
    expect_refused(run_cli(dir, substitute(c.arguments, true)), c.status, substitute(c.message, false));
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"cloud.qix", "cloud.xyz", "queries.xyz", "stderr.txt", "stdout.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Options, Refusal, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// Damaged, truncated and foreign files are refused with the reason, on one line, and
// no rows: through --index, as the cloud, and (for the header) by quorix info.
TEST(Damage, EveryDamagedFileIsRefusedWithOneLine) {
    temp_dir dir("index-damage");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(2000, 3, 21, false));
    const std::string index = dir.file("cloud.qix"), damaged = dir.file("damaged.qix");
    ASSERT_EQ(run_cli(dir, "index --leaf-size 8 -o " + quoted(index) + " " + quoted(cloud)).status, 0);
    const std::string good = read_bytes(index);
    ASSERT_GT(good.size(), 4096u);
    constexpr std::size_t header_bytes = 512, header_checked = 336;  // docs/index_format.md

    struct damage {
        const char* name;
        std::string bytes;
        const char* reason;  // empty: any
        bool in_header;      // quorix info, which reads only the header, refuses it too
    };
    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        return bytes;
    };
    std::string garbage = good.substr(0, 8);
    std::mt19937 rng(9);
    while (garbage.size() < 4096) garbage += static_cast<char>(rng());
    std::string other_version = good;
    other_version[8] = 2;
    const std::vector<damage> damages = {
        {"truncated_in_the_magic", good.substr(0, 6), "", false},
        {"truncated_in_the_header", good.substr(0, 300), "not a Quorix index file", true},
        {"header_only", good.substr(0, header_bytes), "does not lie in the file", true},
        {"last_byte_missing", good.substr(0, good.size() - 1), "does not lie in the file", true},
        {"point_count_changed", flipped(40), "the header is damaged", true},
        {"other_version", other_version, "format version 2", true},
        {"a_node_changed", flipped(header_bytes + 200), "the file is damaged", false},
        {"metadata_changed", flipped(good.size() - 20), "", false},
        {"magic_then_garbage", garbage, "", true},
    };
    for (const damage& d : damages) {
        SCOPED_TRACE(d.name);
        write_bytes(damaged, d.bytes);
        for (const std::string& command :
             {std::string("knn --index "), std::string("radius -r 1 "), "approx -k 2 -q " + quoted(cloud) + " "})
            expect_refused(run_cli(dir, command + quoted(damaged)), 1, d.reason);
        if (d.in_header) expect_refused(run_cli(dir, "info " + quoted(damaged)), 1, d.reason);
    }
    // Any byte the checksums cover, changed, is refused.
    std::uniform_int_distribution<std::size_t> anywhere(0, good.size() - 1 - (header_bytes - header_checked));
    for (int trial = 0; trial < 40; ++trial) {
        std::size_t at = anywhere(rng);
        if (at >= header_checked) at += header_bytes - header_checked;
        SCOPED_TRACE("byte " + std::to_string(at));
        write_bytes(damaged, flipped(at));
        expect_refused(run_cli(dir, "knn " + quoted(damaged)), 1, "");
    }
}

// quorix info on an index: the header's facts and the settings beside the tree, as a
// summary and as one line of JSON.
TEST(Info, SummaryAndJsonOfAnIndex) {
    temp_dir dir("index-info");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(300, 2, 2, false));
    const std::string index = dir.file("cloud.qix");
    ASSERT_EQ(
        run_cli(dir, "index --policy variance --leaf-size 10 --origin 1.5,-2 -o " + quoted(index) + " " + quoted(cloud))
            .status,
        0);
    const std::string size = std::to_string(read_bytes(index).size());
    const run_result text = run_cli(dir, "info " + quoted(index));
    EXPECT_EQ(text.status, 0) << text.err;
    for (const std::string& line :
         {"file        " + index + "\n", std::string("format      Quorix index, version 1\n"),
          std::string("points      300\n"), std::string("dimension   2 (held as vector3f)\n"),
          std::string("policy      highest_variance\n"), std::string("child order lower_first\n"),
          std::string("leaf size   10\n"), std::string("origin      x 1.5 y -2 "), "size        " + size + " bytes\n",
          std::string("saved by    quorix index\n")})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    const run_result json = run_cli(dir, "info --json " + quoted(index));
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    for (const std::string& field :
         {std::string("\"format\": \"Quorix index\""), std::string("\"format_version\": 1"),
          std::string("\"points\": 300"), std::string("\"dimension\": 2"), std::string("\"point_type\": \"vector3f\""),
          std::string("\"policy\": \"highest_variance\""), std::string("\"child_order\": \"lower_first\""),
          std::string("\"leaf_size\": 10"), std::string("\"origin\": [1.5, -2]"), std::string("\"wide_links\": false"),
          "\"file_bytes\": " + size, std::string("\"saved_by\": \"quorix index\"")})
        EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;
}

// Trees saved by the library itself, and with the Python package's settings: opened as
// they stand, with the origin the settings give, or refused with the reason.
class LibrarySaved : public ::testing::Test {
protected:
    using P = Quorix::vector3f;

    // The cloud's points in the tree's frame: less `origin`, in double precision, then
    // rounded, as the readers do.
    static std::vector<P> points_of(const point_cloud& c, const double* origin) {
        std::vector<P> points;
        for (std::size_t i = 0; i < c.size(); ++i)
            points.emplace_back(static_cast<float>(c.point(i)[0] - origin[0]),
                                static_cast<float>(c.point(i)[1] - origin[1]),
                                static_cast<float>(c.point(i)[2] - origin[2]));
        return points;
    }

    static void save(const std::vector<P>& points, Quorix::ChildOrder order, const std::string& path,
                     const std::string& metadata) {
        Quorix::BuildOptions options;
        options.child_order = order;
        const auto ordered = Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(points, options);
        Quorix::save_tree(Quorix::CompactTree<P>(ordered), path, metadata);
    }

    temp_dir dir{"index-library"};
    const point_cloud cloud = make_cloud(400, 3, 31, true);
    const std::string cloud_path = write_cloud(dir, "cloud", "xyz", cloud);
    const std::string index = dir.file("library.qix");
    const double no_origin[3] = {0, 0, 0};
};

TEST_F(LibrarySaved, WithoutSettingsItIsOpenedAsItStands) {
    save(points_of(cloud, no_origin), Quorix::ChildOrder::lower_first, index, "");
    for (const char* command : {"knn -k 5", "radius -r 1.5", "approx -k 3"}) {
        SCOPED_TRACE(command);
        const run_result built = run_cli(dir, std::string(command) + " " + quoted(cloud_path));
        const run_result saved = run_cli(dir, std::string(command) + " " + quoted(index));
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_TRUE(saved.out == built.out);
    }
    expect_refused(run_cli(dir, "knn --leaf-size 32 " + quoted(index)), 2, "which does not record its leaf size");
    const std::string info = run_cli(dir, "info " + quoted(index)).out;
    EXPECT_NE(info.find("leaf size   not recorded\n"), std::string::npos) << info;
    EXPECT_NE(info.find("saved by    unknown (0 bytes of metadata)\n"), std::string::npos) << info;
}

// The exact searches walk a tree as it is: one built upper side first would order
// their ties otherwise than the tree they build, so only approx takes it.
TEST_F(LibrarySaved, UpperFirstTreeServesApproxOnly) {
    save(points_of(cloud, no_origin), Quorix::ChildOrder::upper_first, index, "");
    const run_result built = run_cli(dir, "approx -k 4 --max-leaves 1 " + quoted(cloud_path));
    const run_result saved = run_cli(dir, "approx -k 4 --max-leaves 1 " + quoted(index));
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(saved.out == built.out);
    expect_refused(run_cli(dir, "knn " + quoted(index)), 1, "child order upper_first, but knn answers on trees");
    expect_refused(run_cli(dir, "radius -r 1 " + quoted(index)), 1, "child order upper_first");
}

TEST_F(LibrarySaved, PythonPackageSettingsGiveTheOrigin) {
    const double origin[3] = {1000.5, -2000.25, 0.125};
    const std::string settings =
        "{\"saved_by\": \"quorix.KdTree\", \"version\": 1, \"n\": 400, \"m\": 3, "
        "\"leaf_size\": 32, \"policy\": \"balanced\", \"origin\": [1000.5, -2000.25, 0.125], "
        "\"boxsize\": null}";
    save(points_of(cloud, origin), Quorix::ChildOrder::lower_first, index, settings);
    const std::string queries = write_cloud(dir, "queries", "xyz", make_cloud(30, 3, 32, true));
    const run_result built =
        run_cli(dir, "knn -k 4 --origin 1000.5,-2000.25,0.125 -q " + quoted(queries) + " " + quoted(cloud_path));
    ASSERT_EQ(built.status, 0) << built.err;
    const run_result saved = run_cli(dir, "knn -k 4 --leaf-size 32 -q " + quoted(queries) + " " + quoted(index));
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(saved.out == built.out);

    struct settings_case {
        std::string metadata;
        std::string reason;
    };
    const std::vector<settings_case> refused = {
        {"{\"saved_by\":\"quorix.KdTree\",\"version\":2}", "of version 2; this quorix reads version 1"},
        {"{\"saved_by\":\"quorix.KdTree\",\"version\":1,\"n\":400,\"m\":3,\"leaf_size\":32,\"policy\":\"balanced\","
         "\"origin\":null,\"boxsize\":[10,10,10]}",
         "periodic box"},
        {"{\"saved_by\":\"quorix index\",\"version\":1,\"n\":399,\"m\":3,\"leaf_size\":32,\"policy\":\"balanced\","
         "\"origin\":null}",
         "they name 399 points, the tree holds 400"},
        {"{\"saved_by\":\"quorix index\",\"version\":1,\"n\":400,\"m\":3,\"leaf_size\":\"32\",\"policy\":"
         "\"balanced\",\"origin\":null}",
         "\"leaf_size\" must be an integer"},
    };
    for (const settings_case& c : refused) {
        SCOPED_TRACE(c.metadata);
        save(points_of(cloud, no_origin), Quorix::ChildOrder::lower_first, index, c.metadata);
        expect_refused(run_cli(dir, "knn " + quoted(index)), 1, c.reason);
    }
}

// 2-D points of a policy without a 2-D sphere search (quorix index saves such clouds as
// 3-D points): the k-nearest commands answer from them, radius names why it cannot.
TEST_F(LibrarySaved, TwoDimensionalPointsWithoutSphereSearch) {
    const point_cloud flat = make_cloud(300, 2, 33, true);
    const std::string flat_path = write_cloud(dir, "flat", "xyz", flat);
    std::vector<Quorix::vector2f> points;
    for (std::size_t i = 0; i < flat.size(); ++i) points.emplace_back(flat.point(i)[0], flat.point(i)[1]);
    const auto ordered = Quorix::build_leaf_ordered_tree<Quorix::BalancedHighestVarianceSplitPolicy>(points);
    Quorix::save_tree(Quorix::CompactTree<Quorix::vector2f>(ordered), index);
    const run_result built = run_cli(dir, "knn -k 4 --policy highest_variance " + quoted(flat_path));
    const run_result saved = run_cli(dir, "knn -k 4 " + quoted(index));
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(saved.out == built.out);
    expect_refused(run_cli(dir, "radius -r 1 " + quoted(index)), 1,
                   "holds vector2f points split by highest_variance, which have no sphere search");
}

// A tree the library accepts but the program could not write rows from: two of its
// points map to one index of the cloud.
TEST_F(LibrarySaved, MapThatIsNotOneToOneIsRefused) {
    const auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(points_of(cloud, no_origin));
    std::vector<std::uint64_t> map(cloud.size());
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = i / 2;
    Quorix::save_tree(Quorix::CompactTree<P>(tree, map), index);
    expect_refused(run_cli(dir, "knn " + quoted(index)), 1, "the map to the cloud's indices is not one to one");
}

// The index is written whole or not at all, like every output: a failed run leaves the
// target as it was and no temporary file; a target the caller may not write is
// refused unless --force.
TEST(Output, IndexIsWrittenWholeOrNotAtAll) {
    temp_dir dir("index-output");
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();  // nobody
    const gid_t group = root ? 65534 : ::getegid();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(50, 3, 8, false));
    const std::string broken = dir.file("broken.xyz");
    write_bytes(broken, "1 2 3\n4 5\n");
    const std::string out_dir = dir.file("out");
    std::filesystem::create_directory(out_dir);
    ASSERT_EQ(::chown(out_dir.c_str(), user, group), 0);
    const std::string target = out_dir + "/cloud.qix";
    write_bytes(target, "previous contents\n");
    ASSERT_EQ(::chown(target.c_str(), user, group), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    spawn_options spawn;
    if (root) spawn.uid = user, spawn.gid = group;
    auto run = [&](std::vector<std::string> arguments) {
        const watched_run done = watch(spawn_tool(dir, arguments, spawn), std::chrono::seconds(60));
        EXPECT_TRUE(done.exited && WIFEXITED(done.status));
        return WEXITSTATUS(done.status);
    };
    EXPECT_EQ(run({"index", "-o", target, cloud}), 1);
    EXPECT_NE(read_bytes(dir.file("stderr.txt")).find("not writable"), std::string::npos);
    EXPECT_EQ(run({"index", "--force", "-o", target, broken}), 1);
    EXPECT_EQ(read_bytes(target), "previous contents\n");
    EXPECT_EQ(files_in(out_dir), std::vector<std::string>{"cloud.qix"});
    EXPECT_EQ(run({"index", "--force", "-o", target, cloud}), 0) << read_bytes(dir.file("stderr.txt"));
    EXPECT_EQ(files_in(out_dir), std::vector<std::string>{"cloud.qix"});
    EXPECT_EQ(run({"knn", target}), 0) << read_bytes(dir.file("stderr.txt"));
    EXPECT_EQ(parse_csv(read_bytes(dir.file("stdout.txt"))).size(), 50u);
}

}  // namespace
