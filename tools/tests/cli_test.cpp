// The quorix tool end to end: each command on small generated clouds in every
// format, checked against brute force; identical output on any number of threads;
// usage errors and the all-or-nothing output file.
#include <algorithm>
#include <map>
#include <string>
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

// Enough queries for several blocks of work per thread.
TEST(Threads, OutputIsIdenticalOnAnyNumberOfThreads) {
    temp_dir dir("threads");
    const point_cloud cloud = make_cloud(40000, 3, 99, false);
    const std::string path = write_cloud(dir, "cloud", "npy", cloud);
    for (const std::string command : {"knn -k 4", "approx -k 4 --epsilon 0.2", "radius --radius 2.5"}) {
        std::string reference;
        for (const char* threads : {"1", "2", "3"}) {
            SCOPED_TRACE(command + " --threads " + threads);
            const std::string output = dir.file(std::string("out-") + threads + ".csv");
            const run_result r =
                run_cli(dir, command + " --threads " + threads + " -o '" + output + "' '" + path + "'");
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string text = read_bytes(output);
            if (reference.empty())
                reference = text;
            else
                EXPECT_TRUE(text == reference);
        }
        EXPECT_GT(parse_csv(reference).size(), cloud.size());
    }
}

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
