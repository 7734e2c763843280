// The quorix tool end to end: each command on small generated clouds in every
// format, checked against brute force; identical output, CSV or NumPy, on any number
// of threads; the NumPy outputs read back with numpy; usage errors and the
// all-or-nothing output file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string read_link_text(const std::string& path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    return error ? std::string() : target.string();
}

// The tool's temporary files ("<target>.partial-XXXXXX") anywhere under `directory`;
// files may come and go meanwhile (a running tool renames its temporary file).
std::vector<std::string> partial_files(const std::string& directory) {
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().filename().string().find(".partial-") != std::string::npos)
            found.push_back(entry->path().string());
    return found;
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
    {"xyz", 3, "balanced", false, false},    {"xyz", 2, "highest_variance", true, false},
    {"csv", 5, "approximate", false, false}, {"ply", 3, "variance", true, false},
    {"ply", 2, "approximate", false, true},  {"npy", 3, "approximate_balanced", true, true},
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
    {"bad_policy", "knn --policy median CLOUD", 2,
     "--policy expects balanced, approximate_balanced or highest_variance"},
    {"value_missing", "knn CLOUD -k", 2, "-k needs a value"},
    {"two_clouds", "knn CLOUD CLOUD", 2, "knn takes one cloud file, got 2"},
    {"no_cloud", "approx -k 2", 2, "approx takes one cloud file, got 0"},
    {"query_dimension_mismatch", "knn --queries QUERIES2D CLOUD", 1, "query points have 2 coordinates, the cloud"},
    {"output_directory_missing", "knn -o NOWHERE/out.csv CLOUD", 1, "cannot create files in"},
    // A variable that expanded to nothing must not mean "no file".
    {"queries_empty", "knn -q '' CLOUD", 2, "--queries needs a value (FILE), got an empty one"},
    {"output_empty", "knn -o '' CLOUD", 2, "--output needs a value (FILE), got an empty one"},
    {"output_empty_inline", "radius --radius 1 --output= CLOUD", 2, "--output needs a value (FILE), got an empty one"},
    {"cloud_empty", "knn -k 2 ''", 2, "an empty argument where a cloud file was expected"},
    // Only regular files are written: anything else at the path is left as it is.
    {"output_is_a_directory", "knn -o SUBDIR CLOUD", 1, "subdir: is a directory; the output must be a regular file"},
    {"output_is_a_fifo", "knn -o FIFO CLOUD", 1, "fifo: is a FIFO; the output must be a regular file"},
    {"output_links_to_a_directory", "knn -o DIRLINK CLOUD", 1, "/subdir): is a directory; the output must be"},
    {"output_is_a_device", "knn -o /dev/full CLOUD", 1, "/dev/full: is a character device"},
    {"exclude_self_with_queries", "knn --exclude-self --queries QUERIES2D CLOUD", 2,
     "--exclude-self applies to self-queries"},
    {"sort_for_knn", "knn --sort CLOUD", 2, "unknown option '--sort' for knn"},
    {"exclude_self_takes_no_value", "radius --radius 1 --exclude-self=yes CLOUD", 2, "--exclude-self takes no value"},
    // Any option given twice, a flag too.
    {"quiet_twice", "knn --quiet --quiet CLOUD", 2, "--quiet given twice"},
    {"exclude_self_twice", "knn --exclude-self CLOUD --exclude-self", 2, "--exclude-self given twice"},
    // The output's form is never guessed.
    {"output_unknown_extension", "knn -o OUTDIR/result.dat CLOUD", 2, "cannot tell the output's form from the name '"},
    {"output_no_extension", "knn -o OUTDIR/result CLOUD", 2, "name it .csv, .txt, .npy or .npz, or give --format"},
    {"format_unknown", "knn --format parquet -o OUTDIR/r.csv CLOUD", 2, "--format expects csv, npy or npz"},
    {"format_numpy_to_standard_output", "knn --format npz CLOUD", 2, "--format npz needs -o FILE"},
    {"tie_break_unknown", "knn --tie-break random CLOUD", 2, "--tie-break expects tree or index, got 'random'"},
    {"tie_break_for_approx", "approx --tie-break index CLOUD", 2, "unknown option '--tie-break' for approx"},
    {"both_from_standard_input", "knn -q - -", 2, "cannot both come from standard input"},
    {"help_on_nothing_known", "help nearest", 2, "no help on 'nearest'"},
    {"origin_malformed", "knn --origin 1,,2 CLOUD", 2, "--origin expects auto or finite numbers"},
    {"origin_not_finite", "info --origin 1,nan,2 CLOUD", 2, "--origin expects auto or finite numbers"},
    {"origin_of_another_dimension", "knn --origin 500000,5000000 CLOUD", 1,
     "--origin gives 2 coordinates, the points have 3"},
};

class Usage : public ::testing::TestWithParam<usage_case> {};

TEST_P(Usage, FailsWithItsStatusAndOneLine) {
    const usage_case& c = GetParam();
    temp_dir dir("usage");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(20, 3, 5, false));
    const std::string queries = write_cloud(dir, "queries", "xyz", make_cloud(3, 2, 6, false));
    std::filesystem::create_directory(dir.file("subdir"));
    std::filesystem::create_symlink("subdir", dir.file("dirlink"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    std::string arguments = c.arguments;
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"QUERIES2D", queries},
                                       {"CLOUD", cloud},
                                       {"NOWHERE", dir.file("absent")},
                                       {"OUTDIR", dir.path()},
                                       {"SUBDIR", dir.file("subdir")},
                                       {"FIFO", dir.file("fifo")},
                                       {"DIRLINK", dir.file("dirlink")}})
        for (std::size_t at; (at = arguments.find(token)) != std::string::npos;)
            arguments.replace(at, token.size(), "'" + value + "'");
    const run_result r = run_cli(dir, arguments);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Errors go to standard error, the help that a bare "quorix" prints too.
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    if (!c.arguments.empty()) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A refused target is left as it was, and nothing is left beside it.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("subdir")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("subdir")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dirlink")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo")));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Arguments, Usage, ::testing::ValuesIn(usage_cases),
                         [](const ::testing::TestParamInfo<usage_case>& i) { return std::string(i.param.name); });

// The output's form by extension, whatever its case, or by --format whatever the name.
TEST(Output, FormTakenFromTheExtensionInAnyCaseOrFromFormat) {
    temp_dir dir("forms");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(10, 3, 8, false));
    const struct {
        const char* name;
        const char* format;  // --format, or null
        const char* starts;  // the file's first bytes
    } cases[] = {
        {"result.NPZ", nullptr, "PK\x03\x04"},     {"x.Npy", nullptr, "\x93NUMPY"},
        {"rows.CSV", nullptr, "query,rank"},       {"rows.txt", nullptr, "query,rank"},
        {"archive.bin", "npz", "PK\x03\x04"},      {"table", "npy", "\x93NUMPY"},
        {"looks.npz", "csv", "query,rank,index,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file(c.name);
        const run_result r =
            run_cli(dir, std::string("knn -k 2 -o '") + output + "' " +
                             (c.format ? std::string("--format ") + c.format + " " : "") + "'" + cloud + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(output).rfind(c.starts, 0), 0u) << read_bytes(output).substr(0, 16);
    }
}

// A target the caller could not open for writing is refused, as a shell's > would refuse
// it, unless --force; the directory must let the caller create files. Run as an
// unprivileged user (nobody, when the tests run as root, who may write anything).
struct permission_case {
    const char* name;
    mode_t mode;         // of the existing target
    bool owned_by_root;  // else by the user who runs the tool
    bool force;
    bool replaced;
};

void PrintTo(const permission_case& c, std::ostream* os) { *os << c.name; }

const permission_case permission_cases[] = {
    {"read_only_file_is_refused", 0444, false, false, false},
    {"read_only_file_replaced_with_force", 0444, false, true, true},
    {"root_owned_file_is_refused", 0644, true, false, false},
    {"root_owned_file_replaced_with_force", 0644, true, true, true},
    {"writable_file_is_replaced", 0644, false, false, true},
};

class Permissions : public ::testing::TestWithParam<permission_case> {};

TEST_P(Permissions, TargetTheCallerCouldNotWriteIsRefusedUnlessForced) {
    const permission_case& c = GetParam();
    const bool root = ::geteuid() == 0;
    if (c.owned_by_root && !root) GTEST_SKIP() << "only root can make a file owned by root";
    temp_dir dir("permissions");
    const uid_t user = root ? 65534 : ::geteuid();  // nobody
    const gid_t group = root ? 65534 : ::getegid();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(10, 3, 8, false));
    const std::string out_dir = dir.file("out");
    std::filesystem::create_directory(out_dir);
    ASSERT_EQ(::chown(out_dir.c_str(), user, group), 0);
    const std::string target = out_dir + "/result.csv";
    write_bytes(target, "previous contents\n");
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (!c.owned_by_root) {
        ASSERT_EQ(::chown(target.c_str(), user, group), 0);
    }

    spawn_options spawn;
    if (root) spawn.uid = user, spawn.gid = group;
    std::vector<std::string> arguments = {"knn", "-o", target, cloud};
    if (c.force) arguments.push_back("--force");
    const watched_run run = watch(spawn_tool(dir, arguments, spawn), std::chrono::seconds(60));
    ASSERT_TRUE(run.exited && WIFEXITED(run.status));
    const std::string err = read_bytes(dir.file("stderr.txt"));
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    if (c.replaced) {
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << err;
        EXPECT_EQ(parse_csv(read_bytes(target)).size(), 10u);
        EXPECT_EQ(info.st_uid, user);
    } else {
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << err;
        EXPECT_NE(err.find("result.csv: not writable: Permission denied (--force replaces it all the same)"),
                  std::string::npos)
            << err;
        EXPECT_EQ(read_bytes(target), "previous contents\n");
        EXPECT_EQ(info.st_uid, c.owned_by_root ? 0u : user);
    }
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(files_in(out_dir), std::vector<std::string>{"result.csv"});
}

INSTANTIATE_TEST_SUITE_P(Targets, Permissions, ::testing::ValuesIn(permission_cases),
                         [](const ::testing::TestParamInfo<permission_case>& i) { return std::string(i.param.name); });

// A large file replaced: its blocks are freed by a short-lived process after the
// program has ended, which keeps no descriptor of the caller's open: a reader of the
// program's output sees its end as the program ends, and the new file is in place.
TEST(Output, LargeReplacedFileIsFreedWithoutHoldingTheCallersPipes) {
    temp_dir dir("large-target");
    const std::string cloud = write_cloud(dir, "cloud", "npy", make_cloud(1000, 3, 4, false));
    const std::string output = dir.file("out.csv");
    write_bytes(output, std::string(std::size_t{20} << 20, 'x'));
    std::FILE* pipe = ::popen(
        ("'" + std::string(QUORIX_CLI_PATH) + "' knn -k 2 -o '" + output + "' '" + cloud + "'; echo status $?").c_str(),
        "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) said.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(said, "status 0\n");
    EXPECT_EQ(parse_csv(read_bytes(output)).size(), 2000u);
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"cloud.npy", "out.csv"}));
}

// A name of 250 bytes, near the longest a directory takes: a temporary name beside it
// would be too long, and none is needed.
TEST(Output, NameNearTheLongestADirectoryTakes) {
    temp_dir dir("long-name");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(10, 3, 8, false));
    const std::string output = dir.file(std::string(246, 'r') + ".csv");
    for (const bool named : {false, true})
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(named ? "named temporary file" : "nameless file") +
                         (existing ? ", replacing a file" : ", a new file"));
            std::filesystem::remove(output);
            if (existing) write_bytes(output, "previous contents\n");
            spawn_options spawn;
            if (named) spawn.environment = {"QUORIX_OUTPUT_TEMPORARY=named"};
            const watched_run run =
                watch(spawn_tool(dir, {"knn", "-o", output, cloud}, spawn), std::chrono::seconds(60));
            ASSERT_TRUE(run.exited && WIFEXITED(run.status));
            EXPECT_EQ(WEXITSTATUS(run.status), 0) << read_bytes(dir.file("stderr.txt"));
            EXPECT_EQ(parse_csv(read_bytes(output)).size(), 10u);
            EXPECT_EQ(files_in(dir.path()).size(), 4u);  // cloud, output, stdout.txt, stderr.txt
        }
}

// --tie-break index against brute force on clouds full of duplicates and equal
// distances: each row holds the k first points in (squared distance, index) order, so a
// point's own row starts with the lowest-indexed copy of it, which may not be itself.
TEST(TieBreak, IndexOrderMatchesBruteForce) {
    temp_dir dir("ties");
    for (const std::size_t dimension : {2, 3, 5}) {
        const point_cloud cloud = make_cloud(400, dimension, 77, true);
        const point_cloud queries = make_cloud(60, dimension, 78, true);
        const std::string cloud_path = write_cloud(dir, "cloud", "npy", cloud);
        const std::string query_path = write_cloud(dir, "queries", "csv", queries);
        for (const std::string options :
             {"-k 1", "-k 7", "-k 7 --max-distance 1.5", "-k 500", "-k 9 --exclude-self", "-k 3 --leaf-size 1 -j 3"}) {
            const bool self = options.find("exclude-self") != std::string::npos;
            SCOPED_TRACE(std::to_string(dimension) + "-D, " + options);
            const run_result r =
                run_cli(dir, "knn --tie-break index " + options + (self ? std::string() : " -q '" + query_path + "'") +
                                 " '" + cloud_path + "'");
            ASSERT_EQ(r.status, 0) << r.err;
            auto found = by_query(parse_csv(r.out));
            const point_cloud& asked = self ? cloud : queries;
            std::size_t k = 0;
            std::sscanf(options.c_str(), "-k %zu", &k);
            const float limit = options.find("max-distance") != std::string::npos ? 1.5f * 1.5f : 3.4e38f;
            for (std::size_t q = 0; q < asked.size(); ++q) {
                std::vector<std::pair<float, std::uint64_t>> expected, got;
                for (std::size_t i = 0; i < cloud.size(); ++i) {
                    const float d = squared_distance(asked, q, cloud, i);
                    if (d < limit && !(self && i == q)) expected.emplace_back(d, i);
                }
                std::sort(expected.begin(), expected.end());
                expected.resize(std::min(k, expected.size()));
                for (const csv_row& row : found[q]) got.emplace_back(row.squared_distance, row.index);
                ASSERT_EQ(got, expected) << "query " << q;
            }
        }
    }
}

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
        EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 4u);  // result.csv, bad.xyz, stdout.txt, stderr.txt

    // A successful run replaces it whole.
    const std::string good = write_cloud(dir, "good", "xyz", make_cloud(10, 3, 8, false));
    ASSERT_EQ(run_cli(dir, "knn -k 2 -o '" + output + "' '" + good + "'").status, 0);
    EXPECT_EQ(parse_csv(read_bytes(output)).size(), 20u);
}

// Where -o may point: the file written is the regular file at the end of any symbolic
// links, which stay links; a replaced file keeps its permission bits.
struct output_target_case {
    const char* name;
    const char* target;                                      // what -o names, relative to the test directory
    std::vector<std::pair<std::string, std::string>> links;  // made first: link -> the text it holds
    const char* written;                                     // the regular file that must hold the rows
    mode_t existing_mode;                                    // of the file replaced; 0: there is none
};

void PrintTo(const output_target_case& c, std::ostream* os) { *os << c.name; }

const output_target_case output_target_cases[] = {
    {"new_file", "out.csv", {}, "out.csv", 0},
    {"existing_file_keeps_its_mode", "out.csv", {}, "out.csv", 0640},
    {"link_is_followed_and_kept", "link.csv", {{"link.csv", "real.csv"}}, "real.csv", 0600},
    // A link to a file not made yet says where to make it.
    {"dangling_link_makes_its_target", "a/link.csv", {{"a/link.csv", "../b/new.csv"}}, "b/new.csv", 0},
    // Each relative link is relative to its own directory.
    {"chain_of_links",
     "link1.csv",
     {{"link1.csv", "sub/link2.csv"}, {"sub/link2.csv", "../real.csv"}},
     "real.csv",
     0604},
};

class OutputTarget : public ::testing::TestWithParam<output_target_case> {};

TEST_P(OutputTarget, RowsGoToTheRegularFileBehindTheLinks) {
    const output_target_case& c = GetParam();
    temp_dir dir("target");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(10, 3, 8, false));
    const std::string written = dir.file(c.written);
    std::filesystem::create_directories(std::filesystem::path(written).parent_path());
    for (const auto& [link, text] : c.links) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(link)).parent_path());
        std::filesystem::create_symlink(text, dir.file(link));
    }
    const bool root = ::geteuid() == 0;
    if (c.existing_mode != 0) {
        write_bytes(written, "previous contents\n");
        ASSERT_EQ(::chmod(written.c_str(), c.existing_mode), 0);
        // Only root may give a file away; the owner must then stay.
        if (root) {
            ASSERT_EQ(::chown(written.c_str(), 4321, 4322), 0);
        }
    }
    // The temporary file goes beside the file written, not beside a link: a directory
    // that holds only links is made read-only (which binds all but root).
    std::vector<std::string> read_only;
    for (const auto& link : c.links) {
        const std::string parent = std::filesystem::path(dir.file(link.first)).parent_path().string();
        if (parent != std::filesystem::path(written).parent_path().string() && ::chmod(parent.c_str(), 0555) == 0)
            read_only.push_back(parent);
    }

    const run_result r = run_cli(dir, "knn -k 2 -o '" + dir.file(c.target) + "' '" + cloud + "'");
    for (const std::string& parent : read_only) ::chmod(parent.c_str(), 0755);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(parse_csv(read_bytes(written)).size(), 20u);
    for (const auto& [link, text] : c.links) {
        ASSERT_TRUE(std::filesystem::is_symlink(dir.file(link))) << link;
        EXPECT_EQ(std::filesystem::read_symlink(dir.file(link)).string(), text);
    }
    struct stat info;
    ASSERT_EQ(::lstat(written.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 07777, c.existing_mode != 0 ? c.existing_mode : 0666 & ~mask);
    if (root && c.existing_mode != 0) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4322u);
    }
    EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputTarget, ::testing::ValuesIn(output_target_cases),
                         [](const ::testing::TestParamInfo<output_target_case>& i) {
                             return std::string(i.param.name);
                         });

// The output file a running tool has open in `directory`, as /proc shows the link of its
// descriptor: "<directory>/#123 (deleted)" for a nameless file, the temporary file's
// name otherwise; empty while it has none (or has ended).
std::string output_in_progress(pid_t pid, const std::string& directory) {
    std::error_code error;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator entry(fds, error), end; !error && entry != end; entry.increment(error)) {
        const std::string link = read_link_text(entry->path().string());
        if (link.rfind(directory + "/", 0) == 0 &&
            (link.find("/#") != std::string::npos || link.find(".partial-") != std::string::npos))
            return link;
    }
    return std::string();
}

// Starts the tool on a cloud large enough that it is caught while it writes its output,
// stopped there (SIGSTOP) and handed to `check`, which signals it; false when every run
// ended before it could be caught.
template <class Check>
bool catch_while_writing(const temp_dir& dir, const std::vector<std::string>& options, const spawn_options& spawn,
                         const std::string& output, Check check) {
    for (std::size_t points = 100000; points <= 1600000; points *= 4) {
        SCOPED_TRACE(std::to_string(points) + " points");
        write_bytes(output, "previous contents\n");
        const std::string cloud = write_cloud(dir, "cloud", "npy", make_cloud(points, 3, 17, false));
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {"-o", output, cloud});
        const pid_t pid = spawn_tool(dir, arguments, spawn);
        int status = 0;
        std::string open_file;
        while (open_file.empty() && ::waitpid(pid, &status, WNOHANG) == 0) {
            open_file = output_in_progress(pid, dir.path());
            std::this_thread::yield();
        }
        if (open_file.empty()) continue;  // ended before its output was seen
        ::kill(pid, SIGSTOP);
        if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) continue;
        if (output_in_progress(pid, dir.path()).empty()) {  // stopped after its output was in place
            ::kill(pid, SIGCONT);
            ::waitpid(pid, &status, 0);
            continue;
        }
        check(pid, open_file, points);
        return true;
    }
    return false;
}

// A signal that reaches the program while it writes: one that arrives ignored (nohup, a
// shell's background job) must stay ignored and the run finish; one that arrives with
// its default action ends the run and keeps the old output. The output is nameless
// until it is complete, so no signal, SIGKILL included, leaves a file behind; where
// named temporary files are used instead, every signal but SIGKILL removes its own.
struct signal_case {
    const char* name;
    int signal;
    bool ignored_on_entry;
    bool named_temporary;  // QUORIX_OUTPUT_TEMPORARY=named
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

const signal_case signal_cases[] = {
    {"ignored_hangup_is_left_ignored", SIGHUP, true, false},
    {"ignored_interrupt_is_left_ignored", SIGINT, true, true},
    {"kill_leaves_nothing", SIGKILL, false, false},
    {"quit_leaves_nothing", SIGQUIT, false, false},
    {"user_signal_leaves_nothing", SIGUSR1, false, false},
    {"termination_leaves_nothing", SIGTERM, false, false},
    {"named_hangup_removes_the_temporary_file", SIGHUP, false, true},
    {"named_termination_removes_the_temporary_file", SIGTERM, false, true},
    {"named_interrupt_removes_the_temporary_file", SIGINT, false, true},
    {"named_quit_removes_the_temporary_file", SIGQUIT, false, true},
    {"named_user_signal_removes_the_temporary_file", SIGUSR1, false, true},
};

class Signals : public ::testing::TestWithParam<signal_case> {};

TEST_P(Signals, IgnoredSignalsStayIgnoredOthersLeaveNoFile) {
    const signal_case& c = GetParam();
    temp_dir dir("signals");
    const std::string output = dir.file("out.csv");
    spawn_options spawn;
    if (c.ignored_on_entry) spawn.ignored_signals = {c.signal};
    if (c.named_temporary) spawn.environment = {"QUORIX_OUTPUT_TEMPORARY=named"};
    const bool caught = catch_while_writing(
        dir, {"knn"}, spawn, output, [&](pid_t pid, const std::string& open_file, std::size_t points) {
            if (c.named_temporary) {
                // The temporary file is named after its target, where a user looks for it.
                EXPECT_TRUE(std::regex_match(open_file, std::regex(".*/out\\.csv\\.partial-[A-Za-z0-9]{6}")))
                    << open_file;
            } else {
                EXPECT_NE(open_file.find(" (deleted)"), std::string::npos) << open_file;
                EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>());
            }
            ASSERT_EQ(::kill(pid, c.signal), 0);
            ASSERT_EQ(::kill(pid, SIGCONT), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (c.ignored_on_entry) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "status " << status << ": " << read_bytes(dir.file("stderr.txt"));
                EXPECT_EQ(parse_csv(read_bytes(output)).size(), points);
            } else {
                ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
                EXPECT_EQ(WTERMSIG(status), c.signal);
                EXPECT_EQ(read_bytes(output), "previous contents\n");
            }
            EXPECT_EQ(files_in(dir.path()),
                      (std::vector<std::string>{"cloud.npy", "out.csv", "stderr.txt", "stdout.txt"}));
        });
    if (!caught) FAIL() << "every run ended before it could be signalled";
}

INSTANTIATE_TEST_SUITE_P(Interruptions, Signals, ::testing::ValuesIn(signal_cases),
                         [](const ::testing::TestParamInfo<signal_case>& i) { return std::string(i.param.name); });

// A file size limit (ulimit -f) is a full disk: one line, status 1, the old output kept
// and nothing left beside it, in either way of making the file.
TEST(Output, FileSizeLimitFailsLikeAFullDisk) {
    temp_dir dir("fsize");
    const std::string cloud = write_cloud(dir, "cloud", "npy", make_cloud(20000, 3, 3, false));
    const std::string output = dir.file("out.csv");
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "nameless file");
        write_bytes(output, "previous contents\n");
        spawn_options spawn;
        spawn.file_size_limit = 100000;  // the rows take about 700 kB
        if (named) spawn.environment = {"QUORIX_OUTPUT_TEMPORARY=named"};
        const watched_run run =
            watch(spawn_tool(dir, {"knn", "-k", "2", "-o", output, cloud}, spawn), std::chrono::seconds(60));
        ASSERT_TRUE(run.exited);
        ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 1);
        const std::string err = read_bytes(dir.file("stderr.txt"));
        EXPECT_NE(err.find("File too large"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(read_bytes(output), "previous contents\n");
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"cloud.npy", "out.csv", "stderr.txt", "stdout.txt"}));
    }
}

// The progress bar and the closing summary appear only on a terminal, and --quiet
// silences both. script(1) gives the tool a terminal for standard error.
TEST(Terminal, SummaryUnlessQuiet) {
    if (std::system("script --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    temp_dir dir("terminal");
    const std::string cloud = write_cloud(dir, "cloud", "xyz", make_cloud(300, 3, 8, false));
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        const std::string command = std::string("'") + QUORIX_CLI_PATH + "' knn -k 3" + (quiet ? " --quiet" : "") +
                                    " -o '" + dir.file("out.csv") + "' '" + cloud + "'";
        const std::string seen = dir.file("terminal.txt");
        ASSERT_EQ(std::system(("script -qec \"" + command + "\" /dev/null </dev/null >'" + seen + "' 2>&1").c_str()),
                  0);
        const std::string text = read_bytes(seen);
        if (quiet)
            EXPECT_EQ(text, "");
        else
            EXPECT_TRUE(std::regex_search(text, std::regex("quorix knn: 300 points, 300 queries, [0-9]+\\.[0-9]{2} s")))
                << text;
        EXPECT_EQ(parse_csv(read_bytes(dir.file("out.csv"))).size(), 900u);
    }
}

// On a terminal, rows written to standard output are never glued to the progress bar:
// each line the terminal shows is either a row or the bar's, never both.
TEST(Terminal, RowsOnTheTerminalAreNotGluedToTheBar) {
    if (std::system("script --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    temp_dir dir("terminal");
    const std::string cloud = write_cloud(dir, "cloud", "npy", make_cloud(20000, 3, 8, false));
    const std::string command = std::string("'") + QUORIX_CLI_PATH + "' knn -k 2 '" + cloud + "'";
    const std::string seen = dir.file("terminal.txt");
    ASSERT_EQ(std::system(("script -qec \"" + command + "\" /dev/null </dev/null >'" + seen + "' 2>&1").c_str()), 0);
    std::istringstream lines(read_bytes(seen));
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("query,rank") != std::string::npos || std::isdigit(static_cast<unsigned char>(line[0]))) ++rows;
        EXPECT_EQ(line.find("answering"), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_EQ(rows, 40001u);
}

// Standard input as a cloud or as the query points, whatever the format.
TEST(StandardInput, DashReadsTheCloudOrTheQueries) {
    temp_dir dir("stdin");
    const point_cloud cloud = make_cloud(50, 3, 9, false);
    const std::string text = write_cloud(dir, "cloud", "xyz", cloud);
    const std::string binary = dir.file("cloud.bin");
    write_bytes(binary, gzip(ply_bytes(cloud, true, false)));
    const std::string expected = run_cli(dir, "knn -k 3 '" + text + "'").out;
    ASSERT_EQ(parse_csv(expected).size(), 150u);
    for (const std::string& arguments :
         {"knn -k 3 - <'" + text + "'", "knn -k 3 - <'" + binary + "'",
          "knn -k 3 -q - '" + text + "' <'" + binary + "'", "knn -k 3 -q '" + text + "' - <'" + binary + "'"}) {
        SCOPED_TRACE(arguments);
        const run_result r = run_cli(dir, arguments);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
}

// quorix info: the format read, the points, the dimension, the bounds and the points
// that repeat an earlier one, against what the test computes from the cloud it wrote.
TEST(Info, SummaryAndJsonOfACloud) {
    temp_dir dir("info");
    const point_cloud cloud = make_cloud(500, 3, 12, true);  // a coarse grid: many repeats
    const std::string path = dir.file("grid.ply.gz");
    write_bytes(path, gzip(ply_bytes(cloud, true, false)));
    std::vector<float> lowest(3, 1e30f), highest(3, -1e30f);
    std::vector<std::vector<float>> points;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        points.emplace_back(cloud.point(i), cloud.point(i) + 3);
        for (std::size_t c = 0; c < 3; ++c) {
            lowest[c] = std::min(lowest[c], cloud.point(i)[c]);
            highest[c] = std::max(highest[c], cloud.point(i)[c]);
        }
    }
    std::sort(points.begin(), points.end());
    std::size_t repeats = 0, with_copies = 0;
    for (std::size_t i = 0; i < points.size();) {
        std::size_t j = i + 1;
        while (j < points.size() && points[j] == points[i]) ++j;
        if (j - i > 1) repeats += j - i - 1, with_copies += j - i;
        i = j;
    }
    ASSERT_GT(repeats, 0u);
    const auto list = [](const std::vector<float>& v) {
        return "[" + shortest(v[0]) + ", " + shortest(v[1]) + ", " + shortest(v[2]) + "]";
    };
    const run_result json = run_cli(dir, "info --json '" + path + "'");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\"file\": \"" + path + "\", \"format\": \"PLY, gzip-compressed\", \"points\": 500, " +
                            "\"dimension\": 3, \"bounds\": {\"min\": " + list(lowest) + ", \"max\": " + list(highest) +
                            "}, \"duplicates\": " + std::to_string(repeats) +
                            ", \"points_with_copies\": " + std::to_string(with_copies) + "}\n");
    const run_result text = run_cli(dir, "info '" + path + "'");
    ASSERT_EQ(text.status, 0) << text.err;
    for (const std::string& line : {std::string("format      PLY, gzip-compressed\n"), std::string("points      500\n"),
                                    std::string("dimension   3\n"),
                                    "bounds      x  " + shortest(lowest[0]) + " .. " + shortest(highest[0]) + "\n",
                                    "duplicates  " + std::to_string(repeats) + " points repeat an earlier one (" +
                                        std::to_string(with_copies) + " have a copy)\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
    // Columns chosen by name, from standard input.
    const std::string csv = dir.file("named.csv");
    write_bytes(csv, "x,y,z,intensity\n1,5,-2,7\n3,4,0,7\n");
    const run_result named = run_cli(dir, "info --json --columns intensity,z - <'" + csv + "'");
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("\"points\": 2, \"dimension\": 2, \"bounds\": {\"min\": [7, -2], \"max\": [7, 0]}"),
              std::string::npos)
        << named.out;
}

// --distances plain: the same rows, each distance the correctly rounded root of the
// squared distance the default writes, under the name "distance" in every form.
TEST(Distances, PlainDistancesAreTheRootsOfTheSquares) {
    temp_dir dir("distances");
    const std::string cloud = write_cloud(dir, "cloud", "npy", make_cloud(300, 3, 21, false));
    for (const std::string command : {"knn -k 4", "radius --radius 9 --sort"}) {
        SCOPED_TRACE(command);
        const run_result squared = run_cli(dir, command + " '" + cloud + "'");
        const run_result plain = run_cli(dir, command + " --distances plain '" + cloud + "'");
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out.rfind("query,rank,index,distance\n", 0), 0u);
        std::string as_squared = plain.out;
        as_squared.replace(0, std::strlen("query,rank,index,distance"), "query,rank,index,squared_distance");
        const std::vector<csv_row> a = parse_csv(squared.out), b = parse_csv(as_squared);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(std::make_tuple(a[i].query, a[i].rank, a[i].index),
                      std::make_tuple(b[i].query, b[i].rank, b[i].index));
            EXPECT_EQ(b[i].squared_distance, std::sqrt(a[i].squared_distance)) << "row " << i;
        }
        for (const char* extension : {"npy", "npz"}) {
            const std::string output = dir.file(std::string("plain.") + extension);
            ASSERT_EQ(run_cli(dir, command + " --distances plain -o '" + output + "' '" + cloud + "'").status, 0);
            const std::string bytes = read_bytes(output);
            EXPECT_EQ(bytes.find("squared"), std::string::npos) << extension;
            EXPECT_NE(bytes.find(std::string(extension) == "npy" ? "('distance', '<f4')" : "distances.npy"),
                      std::string::npos)
                << extension;
        }
    }
    EXPECT_EQ(run_cli(dir, "knn --distances euclidean '" + cloud + "'").status, 2);
}

// A LAS cloud in map coordinates (half a million metres east, four and a half million
// north, a millimetre's scale), with query points in a text file in the same absolute
// coordinates: both are read relative to the cloud's origin, in double precision, and
// the nearest points are those brute force finds in doubles.
TEST(Las, QueryPointsAreReadInTheCloudsFrame) {
    temp_dir dir("las-frame");
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> metres(0.0, 1000.0);
    const double offset[3] = {500000, 4500000, 0};
    std::vector<double> cloud, queries;
    for (int i = 0; i < 3000; ++i)
        for (const double base : {500000.0, 4500000.0, 100.0})
            cloud.push_back(las_coordinate(base + metres(rng), 0.001, offset[cloud.size() % 3]));
    std::string text = "easting,northing,height\n";
    for (int q = 0; q < 40; ++q) {
        char row[96];
        const double x = 500000.0 + metres(rng), y = 4500000.0 + metres(rng), z = 100.0 + metres(rng);
        std::snprintf(row, sizeof row, "%.3f,%.3f,%.3f\n", x, y, z);
        text += row;
        queries.insert(queries.end(), {std::strtod(row, nullptr), 0, 0});
        std::sscanf(row, "%lf,%lf,%lf", &queries[queries.size() - 3], &queries[queries.size() - 2],
                    &queries[queries.size() - 1]);
    }
    const std::string las = dir.file("tile.las"), query_path = dir.file("queries.csv");
    write_bytes(las, las_bytes(cloud, 4, 7, 0.001, offset));
    write_bytes(query_path, text);
    const run_result r = run_cli(dir, "knn -k 1 --distances plain -q '" + query_path + "' '" + las + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string as_squared = r.out;
    as_squared.replace(0, std::strlen("query,rank,index,distance"), "query,rank,index,squared_distance");
    const std::vector<csv_row> rows = parse_csv(as_squared);
    ASSERT_EQ(rows.size(), 40u);
    for (std::size_t q = 0; q < 40; ++q) {
        double best = 1e300;
        std::size_t nearest = 0;
        for (std::size_t i = 0; i < cloud.size() / 3; ++i) {
            double d = 0;
            for (int a = 0; a < 3; ++a)
                d += (cloud[3 * i + a] - queries[3 * q + a]) * (cloud[3 * i + a] - queries[3 * q + a]);
            if (d < best) best = d, nearest = i;
        }
        EXPECT_EQ(rows[q].index, nearest) << "query " << q;
        // Within float rounding of a kilometre's extent, not of 4.5 million metres.
        EXPECT_NEAR(rows[q].squared_distance, std::sqrt(best), 1e-3) << "query " << q;
    }
    const run_result info = run_cli(dir, "info '" + las + "'");
    EXPECT_NE(info.out.find("format      LAS\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("origin      x 500000 y 4500000"), std::string::npos) << info.out;
}

// A text cloud in map coordinates, millimetres around 5,000,000 m north where a float's
// step is half a metre, and query points in the same coordinates: with --origin both are
// read relative to it in double precision, and each query finds a point as near as the
// nearest that brute force finds in doubles, at the right distance.
TEST(Origin, TextCloudInMapCoordinatesKeepsItsMillimetres) {
    temp_dir dir("origin");
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> millimetres(0, 50000);
    const double base[3] = {500000.0, 5000000.0, 200.0};
    std::vector<double> cloud, queries;
    const auto write_points = [&](std::vector<double>& xyz, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            char row[96];
            double p[3];
            for (int a = 0; a < 3; ++a) p[a] = base[a] + millimetres(rng) / 1000.0;
            std::snprintf(row, sizeof row, "%.3f %.3f %.3f\n", p[0], p[1], p[2]);
            std::sscanf(row, "%lf %lf %lf", &p[0], &p[1], &p[2]);
            xyz.insert(xyz.end(), p, p + 3);
            text += row;
        }
        return text;
    };
    const std::string cloud_path = dir.file("cloud.xyz"), query_path = dir.file("queries.xyz");
    write_bytes(cloud_path, write_points(cloud, 2000));
    write_bytes(query_path, write_points(queries, 40));
    const run_result r = run_cli(
        dir, "knn -k 1 --distances plain --origin 500000,5000000,0 -q '" + query_path + "' '" + cloud_path + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string as_squared = r.out;
    as_squared.replace(0, std::strlen("query,rank,index,distance"), "query,rank,index,squared_distance");
    const std::vector<csv_row> rows = parse_csv(as_squared);
    ASSERT_EQ(rows.size(), 40u);
    const auto distance = [&](std::size_t q, std::size_t i) {
        double d = 0;
        for (int a = 0; a < 3; ++a)
            d += (cloud[3 * i + a] - queries[3 * q + a]) * (cloud[3 * i + a] - queries[3 * q + a]);
        return std::sqrt(d);
    };
    for (std::size_t q = 0; q < 40; ++q) {
        double best = 1e300;
        for (std::size_t i = 0; i < cloud.size() / 3; ++i) best = std::min(best, distance(q, i));
        ASSERT_LT(rows[q].index, cloud.size() / 3);
        EXPECT_NEAR(distance(q, rows[q].index), best, 1e-4) << "query " << q;
        EXPECT_NEAR(rows[q].squared_distance, best, 1e-4) << "query " << q;
    }
    const run_result info = run_cli(dir, "info --origin 500000,5000000,0 '" + cloud_path + "'");
    EXPECT_NE(info.out.find("origin      x 500000 y 5000000 z 0"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("duplicates  0"), std::string::npos) << info.out;
}

TEST(Version, NamesTheProgramAndItsVersion) {
    temp_dir dir("version");
    const run_result r = run_cli(dir, "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("quorix [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    EXPECT_TRUE(r.err.empty());
}

TEST(Help, EveryCommandDescribesItsOptionsAndExitStatus) {
    temp_dir dir("help");
    for (const char* command : {"knn", "approx", "radius", "index", "demo"}) {
        SCOPED_TRACE(command);
        const run_result r = run_cli(dir, std::string(command) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("Usage: quorix ") + command), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--threads"), std::string::npos);
    }
    EXPECT_NE(run_cli(dir, "radius --help").out.find("Quorix::distance_squared"), std::string::npos);
    EXPECT_NE(run_cli(dir, "--help").out.find("2 usage error"), std::string::npos);
    // Each command states its own defaults, once.
    const std::string knn = run_cli(dir, "knn --help").out, demo = run_cli(dir, "demo --help").out;
    EXPECT_NE(knn.find("neighbours per query (default 1)"), std::string::npos) << knn;
    EXPECT_NE(demo.find("neighbours per query (default 8)"), std::string::npos) << demo;
    EXPECT_EQ(knn.find("demo"), std::string::npos) << knn;
    // Every option that takes a value gives its default, or says it is required.
    for (const char* command : {"knn", "approx", "radius", "index", "demo"}) {
        std::istringstream lines(run_cli(dir, std::string(command) + " --help").out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("  -", 0) == 0 && line.find("--help") == std::string::npos) {
                EXPECT_TRUE(line.find("default") != std::string::npos || line.find("required") != std::string::npos)
                    << command << ": " << line;
            }
    }
    // The formats are described once, by quorix help formats, not in every command's help.
    const run_result formats = run_cli(dir, "help formats");
    EXPECT_EQ(formats.status, 0);
    EXPECT_NE(formats.out.find("gzip-compressed"), std::string::npos) << formats.out;
    for (const char* command : {"knn --help", "radius --help", "--help"}) {
        const std::string help = run_cli(dir, command).out;
        EXPECT_EQ(help.find("gzip-compressed"), std::string::npos) << command;
        EXPECT_NE(help.find("quorix help formats"), std::string::npos) << command;
    }
    EXPECT_EQ(run_cli(dir, "help knn").out, knn);
}

TEST(Demo, RunsItsChecksOnASmallCloud) {
    temp_dir dir("demo");
    const run_result r = run_cli(dir, "demo --points 20000 --count 300 --threads 2 --policy variance");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("MISMATCH"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("same distances as exact"), std::string::npos) << r.out;
    // The approximate search as a user should run it, and why.
    EXPECT_NE(r.out.find("batch, this tree (epsilon 0.5)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("upper-first tree (epsilon 0.5)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the far side on this lower-first tree"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("queries/s"), std::string::npos) << r.out;
}

}  // namespace
