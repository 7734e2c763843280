// The quorix tool end to end: each command on small generated clouds in every
// format, checked against brute force; identical output, CSV or NumPy, on any number
// of threads; the NumPy outputs read back with numpy; usage errors and the
// all-or-nothing output file.
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files.hpp"

namespace {

using namespace quorix_tools_test;

// Squared distance with the library's arithmetic: single precision, coordinate order.
float squared_distance(const point_cloud& a, std::size_t i, const point_cloud& b, std::size_t j) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < a.dimension; ++k) {
        const float d = a.point(i)[k] - b.point(j)[k];
        sum += d * d;
    }
    return sum;
}

std::string write_cloud(const temp_dir& dir, const std::string& stem, const std::string& format, const point_cloud& c) {
    const std::string path = dir.file(stem + "." + format);
    if (format == "ply")
        write_bytes(path, ply_bytes(c, true, false));
    else if (format == "npy")
        write_bytes(path, npy_bytes(c, true));
    else
        write_bytes(path, xyz_text(c, format == "csv" ? "," : " ", true));
    return path;
}

// The rows of one query, by query index.
std::map<std::uint64_t, std::vector<csv_row>> by_query(const std::vector<csv_row>& rows) {
    std::map<std::uint64_t, std::vector<csv_row>> out;
    for (const csv_row& r : rows) out[r.query].push_back(r);
    return out;
}

struct end_to_end_case {
    const char* format;
    std::size_t dimension;
    const char* policy;
    bool grid;        // ties and duplicates
    bool self_query;  // no --queries: every cloud point is a query
};

std::string case_name(const end_to_end_case& c) {
    return std::string(c.format) + "_" + std::to_string(c.dimension) + "d_" + c.policy +
           (c.grid ? "_grid" : "_uniform") + (c.self_query ? "_self" : "");
}

void PrintTo(const end_to_end_case& c, std::ostream* os) { *os << case_name(c); }

const end_to_end_case end_to_end_cases[] = {
    {"xyz", 3, "balanced", false, false},    {"xyz", 2, "variance", true, false},
    {"csv", 5, "approximate", false, false}, {"ply", 3, "variance", true, false},
    {"ply", 2, "approximate", false, true},  {"npy", 3, "approximate", true, true},
    {"npy", 4, "variance", true, false},     {"npy", 2, "balanced", false, false},
};

class EndToEnd : public ::testing::TestWithParam<end_to_end_case> {
protected:
    void SetUp() override {
        const end_to_end_case& c = GetParam();
        seed_ = 7000 + static_cast<std::uint32_t>(c.dimension) * 10 + (c.grid ? 1u : 0u);
        cloud_ = make_cloud(400, c.dimension, seed_, c.grid);
        cloud_path_ = write_cloud(dir_, "cloud", c.format, cloud_);
        if (c.self_query) {
            queries_ = cloud_;
        } else {
            queries_ = make_cloud(50, c.dimension, seed_ + 1, c.grid);
            query_option_ = " --queries '" + write_cloud(dir_, "queries", c.format, queries_) + "'";
        }
    }

    std::vector<csv_row> run(const std::string& command_and_options) {
        const run_result r = run_cli(dir_, command_and_options + " --policy " + GetParam().policy + " --leaf-size 5" +
                                               query_option_ + " '" + cloud_path_ + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;  // not a terminal: no progress bar
        return parse_csv(r.out);
    }

    // Checks k-nearest rows against brute force: the same squared distances in rank
    // order, distinct indices, each reported distance the true one.
    void check_nearest(const std::vector<csv_row>& rows, std::size_t k, float max_distance) {
        auto found = by_query(rows);
        const float squared_max = max_distance * max_distance;
        for (std::size_t q = 0; q < queries_.size(); ++q) {
            std::vector<float> all;
            for (std::size_t i = 0; i < cloud_.size(); ++i) {
                const float d = squared_distance(queries_, q, cloud_, i);
                if (d < squared_max) all.push_back(d);
            }
            std::sort(all.begin(), all.end());
            all.resize(std::min(k, all.size()));
            const std::vector<csv_row>& got = found[q];
            ASSERT_EQ(got.size(), all.size()) << "query " << q;
            std::vector<std::uint64_t> indices;
            for (std::size_t r = 0; r < got.size(); ++r) {
                EXPECT_EQ(got[r].rank, r);
                EXPECT_EQ(got[r].squared_distance, all[r]) << "query " << q << " rank " << r;
                EXPECT_EQ(got[r].squared_distance, squared_distance(queries_, q, cloud_, got[r].index));
                indices.push_back(got[r].index);
            }
            std::sort(indices.begin(), indices.end());
            EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end()) << "query " << q;
        }
    }

    temp_dir dir_{"cli"};
    std::uint32_t seed_ = 0;
    point_cloud cloud_, queries_;
    std::string cloud_path_, query_option_;
};

TEST_P(EndToEnd, ExactNearestMatchesBruteForce) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    check_nearest(run("knn -k 6"), 6, 3.4028235e38f);
    check_nearest(run("knn -k 1000"), 1000, 3.4028235e38f);  // more than the cloud holds
    check_nearest(run("knn -k 4 --max-distance 9.5"), 4, 9.5f);
}

TEST_P(EndToEnd, ApproximateWithDefaultsMatchesExact) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    check_nearest(run("approx -k 7"), 7, 3.4028235e38f);
}

TEST_P(EndToEnd, ApproximateWithEpsilonStaysWithinItsBound) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    auto found = by_query(run("approx -k 3 --epsilon 0.5 --max-leaves 1000000"));
    for (std::size_t q = 0; q < queries_.size(); ++q) {
        std::vector<float> all;
        for (std::size_t i = 0; i < cloud_.size(); ++i) all.push_back(squared_distance(queries_, q, cloud_, i));
        std::sort(all.begin(), all.end());
        ASSERT_EQ(found[q].size(), 3u) << "query " << q;
        EXPECT_LE(found[q].back().squared_distance, 1.5f * all[2] * (1.0f + 1e-6f)) << "query " << q;
    }
}

TEST_P(EndToEnd, SphereSearchFindsTheSameSetAsBruteForce) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    for (const float radius : {0.0f, 2.0f, 13.5f}) {
        SCOPED_TRACE("radius " + shortest(radius));
        auto found = by_query(run("radius --radius " + shortest(radius)));
        for (std::size_t q = 0; q < queries_.size(); ++q) {
            std::vector<std::uint64_t> expected, got;
            for (std::size_t i = 0; i < cloud_.size(); ++i)
                if (!(squared_distance(queries_, q, cloud_, i) > radius * radius)) expected.push_back(i);
            for (std::size_t r = 0; r < found[q].size(); ++r) {
                const csv_row& row = found[q][r];
                EXPECT_EQ(row.rank, r);
                EXPECT_EQ(row.squared_distance, squared_distance(queries_, q, cloud_, row.index));
                got.push_back(row.index);
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << "query " << q;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clouds, EndToEnd, ::testing::ValuesIn(end_to_end_cases),
                         [](const ::testing::TestParamInfo<end_to_end_case>& i) { return case_name(i.param); });

// Enough queries for several chunks of work per thread: chunks shrink as threads are
// added, so each thread count cuts the queries differently.
TEST(Threads, OutputIsIdenticalOnAnyNumberOfThreads) {
    temp_dir dir("threads");
    const point_cloud cloud = make_cloud(40000, 3, 99, false);
    const std::string path = write_cloud(dir, "cloud", "npy", cloud);
    for (const std::string command : {"knn -k 4", "approx -k 4 --epsilon 0.2", "radius --radius 2.5",
                                      "knn -k 5 --exclude-self", "radius --radius 2.5 --sort --exclude-self"}) {
        for (const char* extension : {"csv", "npz", "npy"}) {
            std::string reference;
            for (const char* threads : {"1", "2", "3", "7"}) {
                SCOPED_TRACE(command + " --threads " + threads + " ." + extension);
                const std::string output = dir.file(std::string("out-") + threads + "." + extension);
                const run_result r =
                    run_cli(dir, command + " --threads " + threads + " -o '" + output + "' '" + path + "'");
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string bytes = read_bytes(output);
                if (reference.empty())
                    reference = bytes;
                else
                    EXPECT_TRUE(bytes == reference);
            }
            if (std::string(extension) == "csv") {
                EXPECT_GT(parse_csv(reference).size(), cloud.size());
            }
        }
    }
}

// --exclude-self and --sort on self-queries, against brute force: a grid with many
// duplicates (the query's own point ties with others at distance 0) and a uniform cloud.
struct self_query_case {
    const char* name;
    const char* options;
    std::size_t k;  // 0: a sphere search of radius 2.5
    bool exclude_self;
    bool sorted;
};

void PrintTo(const self_query_case& c, std::ostream* os) { *os << c.name; }

const self_query_case self_query_cases[] = {
    {"knn_exclude_self", "knn -k 5 --exclude-self", 5, true, false},
    {"approx_exclude_self", "approx -k 5 --exclude-self", 5, true, false},
    {"knn_exclude_self_k_beyond_cloud", "knn -k 1000 --exclude-self", 1000, true, false},
    {"radius_exclude_self", "radius --radius 2.5 --exclude-self", 0, true, false},
    {"radius_sorted", "radius --radius 2.5 --sort", 0, false, true},
    {"radius_sorted_exclude_self", "radius --radius 2.5 --sort --exclude-self", 0, true, true},
};

class SelfQuery : public ::testing::TestWithParam<self_query_case> {};

TEST_P(SelfQuery, MatchesBruteForce) {
    const self_query_case& c = GetParam();
    temp_dir dir("self");
    for (const bool grid : {true, false}) {
        SCOPED_TRACE(grid ? "grid" : "uniform");
        const point_cloud cloud = make_cloud(300, grid ? 2 : 3, 4242, grid);
        const std::string path = write_cloud(dir, "cloud", "xyz", cloud);
        const run_result result = run_cli(dir, std::string(c.options) + " --leaf-size 4 '" + path + "'");
        ASSERT_EQ(result.status, 0) << result.err;
        auto found = by_query(parse_csv(result.out));
        for (std::size_t q = 0; q < cloud.size(); ++q) {
            std::vector<std::pair<float, std::uint64_t>> expected, got;
            for (std::size_t i = 0; i < cloud.size(); ++i) {
                const float d = squared_distance(cloud, q, cloud, i);
                if ((c.exclude_self && i == q) || (c.k == 0 && d > 2.5f * 2.5f)) continue;
                expected.emplace_back(d, i);
            }
            for (std::size_t r = 0; r < found[q].size(); ++r) {
                const csv_row& row = found[q][r];
                ASSERT_EQ(row.rank, r);
                EXPECT_EQ(row.squared_distance, squared_distance(cloud, q, cloud, row.index));
                got.emplace_back(row.squared_distance, row.index);
            }
            std::sort(expected.begin(), expected.end());
            if (c.k != 0) {
                // Nearest first, never the query itself, the k smallest distances of the others.
                ASSERT_EQ(got.size(), std::min(c.k, expected.size())) << "query " << q;
                for (std::size_t r = 0; r < got.size(); ++r) {
                    EXPECT_EQ(got[r].first, expected[r].first) << "query " << q << " rank " << r;
                    EXPECT_NE(got[r].second, q) << "query " << q;
                }
                continue;
            }
            if (!c.sorted) std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << "query " << q;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Options, SelfQuery, ::testing::ValuesIn(self_query_cases),
                         [](const ::testing::TestParamInfo<self_query_case>& i) { return std::string(i.param.name); });

// The NumPy outputs read back with numpy hold exactly the CSV's rows: numpy prints
// each record as "query rank index bits-of-the-float32", and checks the dtypes, the
// shapes and the filler of empty k-nearest slots.
const char* const numpy_reader = R"(
import sys
import numpy as np
kind, npz_path, npy_path, points = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
z = np.load(npz_path)
rows = []
if kind == "nearest":
    assert sorted(z.files) == ["counts", "indices", "squared_distances"], z.files
    ind, dist, counts = z["indices"], z["squared_distances"], z["counts"]
    assert ind.dtype == np.int64 and dist.dtype == np.float32 and counts.dtype == np.int64
    assert ind.ndim == 2 and ind.shape == dist.shape and counts.shape == (ind.shape[0],)
    for q in range(len(counts)):
        c = int(counts[q])
        assert (ind[q, c:] == points).all() and np.isinf(dist[q, c:]).all()
        rows += [(q, r, int(ind[q, r]), dist[q, r]) for r in range(c)]
    print(ind.shape[1])
else:
    assert sorted(z.files) == ["indices", "offsets", "squared_distances"], z.files
    off, ind, dist = z["offsets"], z["indices"], z["squared_distances"]
    assert off.dtype == np.int64 and ind.dtype == np.int64 and dist.dtype == np.float32
    assert off[0] == 0 and off[-1] == len(ind) == len(dist)
    for q in range(len(off) - 1):
        rows += [(q, i - off[q], int(ind[i]), dist[i]) for i in range(off[q], off[q + 1])]
    print(0)
table = np.load(npy_path)
assert table.dtype.names == ("query", "rank", "index", "squared_distance"), table.dtype
assert table.dtype.itemsize == 28 and table.dtype["squared_distance"] == np.float32
assert len(table) == len(rows)
for t, (q, r, i, d) in zip(table, rows):
    assert (int(t["query"]), int(t["rank"]), int(t["index"])) == (q, r, i)
    assert t["squared_distance"].view(np.uint32) == np.float32(d).view(np.uint32)
for q, r, i, d in rows:
    print(q, r, i, int(np.float32(d).view(np.uint32)))
)";

bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

struct numpy_case {
    const char* name;
    const char* options;
    bool nearest;
    std::uint64_t width;  // columns of the k-nearest arrays
};

void PrintTo(const numpy_case& c, std::ostream* os) { *os << c.name; }

const numpy_case numpy_cases[] = {
    {"knn", "knn -k 6", true, 6},
    {"knn_some_rows_short", "knn -k 6 --max-distance 1", true, 6},
    {"knn_k_beyond_cloud", "knn -k 1000", true, 500},
    {"approx_exclude_self", "approx -k 3 --exclude-self --threads 2", true, 3},
    {"radius", "radius --radius 3", false, 0},
    {"radius_sorted_exclude_self", "radius --radius 3 --sort --exclude-self", false, 0},
};

class NumPy : public ::testing::TestWithParam<numpy_case> {};

TEST_P(NumPy, ArchiveAndTableReadBackAsTheCsv) {
    if (!numpy_available()) GTEST_SKIP() << "/usr/bin/python3 with numpy is not installed";
    const numpy_case& c = GetParam();
    temp_dir dir("numpy");
    const point_cloud cloud = make_cloud(500, 3, 31, true);
    const std::string path = write_cloud(dir, "cloud", "ply", cloud);
    const std::string script = dir.file("read.py");
    write_bytes(script, numpy_reader);
    const std::string base = std::string(c.options) + " --leaf-size 6 '" + path + "'";
    const run_result csv = run_cli(dir, base);
    ASSERT_EQ(csv.status, 0) << csv.err;
    for (const char* extension : {"npz", "npy"}) {
        const run_result r = run_cli(dir, base + " -o '" + dir.file(std::string("out.") + extension) + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    const std::string read = dir.file("read.txt");
    const std::string command = "/usr/bin/python3 '" + script + "' " + (c.nearest ? "nearest" : "sphere") + " '" +
                                dir.file("out.npz") + "' '" + dir.file("out.npy") + "' " +
                                std::to_string(cloud.size()) + " >'" + read + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_bytes(read);

    std::istringstream lines(read_bytes(read));
    std::uint64_t width = 0;
    lines >> width;
    EXPECT_EQ(width, c.width);
    const std::vector<csv_row> rows = parse_csv(csv.out);
    ASSERT_FALSE(rows.empty());
    for (const csv_row& row : rows) {
        std::uint64_t query = 0, rank = 0, index = 0;
        std::uint32_t bits = 0;
        ASSERT_TRUE(lines >> query >> rank >> index >> bits);
        std::uint32_t expected_bits = 0;
        std::memcpy(&expected_bits, &row.squared_distance, 4);
        EXPECT_EQ(std::make_tuple(query, rank, index, bits),
                  std::make_tuple(row.query, row.rank, row.index, expected_bits));
    }
    std::string extra;
    EXPECT_FALSE(lines >> extra) << "numpy has more rows than the CSV";
}

INSTANTIATE_TEST_SUITE_P(Outputs, NumPy, ::testing::ValuesIn(numpy_cases),
                         [](const ::testing::TestParamInfo<numpy_case>& i) { return std::string(i.param.name); });

struct usage_case {
    const char* name;
    std::string arguments;  // CLOUD and QUERIES2D stand for files made by the test
    int status;
    const char* fragment;
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

const usage_case usage_cases[] = {
    {"no_command", "", 2, "Usage: quorix COMMAND"},
    {"unknown_command", "nearest CLOUD", 2, "unknown command 'nearest'"},
    {"unknown_option", "knn --nearest 3 CLOUD", 2, "unknown option '--nearest' for knn"},
    {"option_of_another_command", "knn --radius 3 CLOUD", 2, "unknown option '--radius' for knn"},
    {"k_zero", "knn -k 0 CLOUD", 2, "-k 0 is out of range"},
    {"k_negative", "approx -k -2 CLOUD", 2, "-k expects a non-negative integer, got '-2'"},
    {"k_not_a_number", "knn -k many CLOUD", 2, "-k expects a non-negative integer, got 'many'"},
    {"radius_missing", "radius CLOUD", 2, "radius needs --radius R"},
    {"radius_negative", "radius --radius -1 CLOUD", 2, "--radius -1 is out of range"},
    {"radius_nan", "radius --radius nan CLOUD", 2, "--radius nan is out of range"},
    {"radius_square_overflows", "radius --radius 1e20 CLOUD", 2, "--radius 1e20 is out of range"},
    {"epsilon_text", "approx --epsilon abc CLOUD", 2, "--epsilon expects a number, got 'abc'"},
    {"max_leaves_zero", "approx --max-leaves 0 CLOUD", 2, "--max-leaves 0 is out of range"},
    {"threads_zero", "knn --threads 0 CLOUD", 2, "--threads 0 is out of range"},
    {"bad_policy", "knn --policy median CLOUD", 2, "--policy expects balanced, approximate or variance"},
    {"value_missing", "knn CLOUD -k", 2, "-k needs a value"},
    {"two_clouds", "knn CLOUD CLOUD", 2, "knn takes one cloud file, got 2"},
    {"no_cloud", "approx -k 2", 2, "approx takes one cloud file, got 0"},
    {"query_dimension_mismatch", "knn --queries QUERIES2D CLOUD", 1, "query points have 2 coordinates, the cloud"},
    {"output_directory_missing", "knn -o NOWHERE/out.csv CLOUD", 1, "cannot create a temporary file beside it"},
    {"exclude_self_with_queries", "knn --exclude-self --queries QUERIES2D CLOUD", 2,
     "--exclude-self applies to self-queries"},
    {"sort_for_knn", "knn --sort CLOUD", 2, "unknown option '--sort' for knn"},
    {"exclude_self_takes_no_value", "radius --radius 1 --exclude-self=yes CLOUD", 2, "--exclude-self takes no value"},
};

class Usage : public ::testing::TestWithParam<usage_case> {};

TEST_P(Usage, FailsWithItsStatusAndOneLine) {
    const usage_case& c = GetParam();
    temp_dir dir("usage");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(20, 3, 5, false));
    const std::string queries = write_cloud(dir, "queries", "xyz", make_cloud(3, 2, 6, false));
    std::string arguments = c.arguments;
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"QUERIES2D", queries}, {"CLOUD", cloud}, {"NOWHERE", dir.file("absent")}})
        for (std::size_t at; (at = arguments.find(token)) != std::string::npos;)
            arguments.replace(at, token.size(), "'" + value + "'");
    const run_result r = run_cli(dir, arguments);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& message = c.status == 2 && c.arguments.empty() ? r.out : r.err;
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    if (!c.arguments.empty()) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, Usage, ::testing::ValuesIn(usage_cases),
                         [](const ::testing::TestParamInfo<usage_case>& i) { return std::string(i.param.name); });

TEST(Output, FailedRunLeavesTheTargetAsItWasAndNoTemporaryFile) {
    temp_dir dir("atomic");
    const std::string output = dir.file("result.csv");
    write_bytes(output, "previous contents\n");
    const std::string bad = dir.file("bad.xyz");
    write_bytes(bad, "1 2 3\n4 5 x\n");
    const run_result r = run_cli(dir, "knn -o '" + output + "' '" + bad + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_bytes(output), "previous contents\n");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 4u);  // result.csv, bad.xyz, stdout.txt, stderr.txt

    // A successful run replaces it whole.
    const std::string good = write_cloud(dir, "good", "xyz", make_cloud(10, 3, 8, false));
    ASSERT_EQ(run_cli(dir, "knn -k 2 -o '" + output + "' '" + good + "'").status, 0);
    EXPECT_EQ(parse_csv(read_bytes(output)).size(), 20u);
}

TEST(Help, EveryCommandDescribesItsOptionsAndExitStatus) {
    temp_dir dir("help");
    for (const char* command : {"knn", "approx", "radius", "demo"}) {
        SCOPED_TRACE(command);
        const run_result r = run_cli(dir, std::string(command) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("Usage: quorix ") + command), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--threads"), std::string::npos);
    }
    EXPECT_NE(run_cli(dir, "radius --help").out.find("Quorix::distance_squared"), std::string::npos);
    EXPECT_NE(run_cli(dir, "knn --help").out.find("2 usage error"), std::string::npos);
}

TEST(Demo, RunsItsChecksOnASmallCloud) {
    temp_dir dir("demo");
    const run_result r = run_cli(dir, "demo --points 20000 --count 300 --threads 2 --policy variance");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("MISMATCH"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("same distances as exact"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("queries/s"), std::string::npos) << r.out;
}

}  // namespace
