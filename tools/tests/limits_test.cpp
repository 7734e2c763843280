// Inputs that are not clouds, and never end or would be huge if read whole: the tool
// must refuse each at the first bytes that show it, holding little memory and without
// waiting for an end that may never come. Each run is watched: killed, and failed, when
// its resident memory passes that of a run on a tiny cloud by 64 MiB, or when it is
// still running after a minute (a hang, not a measure of speed).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloud_files.hpp"

namespace {

using namespace quorix_tools_test;

constexpr long memory_margin_kib = 64 << 10;
constexpr std::chrono::seconds hang(60);

// The resident memory of a run over a tiny cloud: the program, its libraries and, under
// a sanitizer, the sanitizer's own.
long baseline_kib(const temp_dir& dir) {
    static long measured = 0;
    if (measured == 0) {
        const std::string cloud = dir.file("tiny.xyz");
        write_bytes(cloud, "1 2 3\n4 5 6\n");
        const watched_run run = watch(spawn_tool(dir, {"knn", cloud}), hang);
        EXPECT_TRUE(run.exited && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        measured = run.peak_kib;
    }
    return measured;
}

// `megabytes` MiB of zero bytes, gzip-compressed as 64 MiB members one after another
// (one stream to gzip and to the tool), made in memory as they are compressed.
std::string gzip_of_zeros(std::size_t megabytes) {
    const std::string member = gzip(std::string(std::size_t{64} << 20, '\0'));
    std::string out;
    for (std::size_t made = 0; made < megabytes; made += 64) out += member;
    return out;
}

// A process that opens the FIFO at `path` for writing and writes `bytes`; then, with
// `keep_open`, keeps it open until it is killed, as a producer that has not finished
// would.
pid_t start_fifo_writer(const std::string& path, const std::string& bytes, bool keep_open) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) ::_exit(1);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) ::_exit(0);  // the reader has gone
        done += static_cast<std::size_t>(n);
    }
    if (!keep_open) ::_exit(0);
    for (;;) ::pause();
}

std::string random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
}

enum class source { path, file, fifo, fifo_on_standard_input };

struct bounded_case {
    const char* name;
    source from;
    const char* path;        // source::path: the file read; else the name given to the test's file
    std::string (*bytes)();  // what the file or FIFO holds
    const char* fragment;    // in the one line that refuses it
};

void PrintTo(const bounded_case& c, std::ostream* os) { *os << c.name; }

const std::string& zeros() {
    static const std::string gz = gzip_of_zeros(1024);
    return gz;
}

const bounded_case bounded_cases[] = {
    {"dev_zero", source::path, "/dev/zero", nullptr, "/dev/zero: line 1: a NUL byte"},
    // 1 GiB of zeros in about 4.5 MB: refused as soon as the first inflated bytes show it.
    {"gigabyte_of_zeros_as_csv_gz", source::file, "zeros.csv.gz", [] { return zeros(); }, "line 1: a NUL byte"},
    {"gigabyte_of_zeros_as_ply_gz", source::file, "zeros.ply.gz", [] { return zeros(); }, "not a PLY file"},
    {"gigabyte_of_zeros_as_npy_gz", source::file, "zeros.npy.gz", [] { return zeros(); }, "not a NumPy .npy file"},
    // A producer that is still writing: the fault in its first lines is enough.
    {"fifo_of_binary_garbage", source::fifo, "garbage.xyz", [] { return random_bytes(4096, 7); },
     "binary data, not a text cloud"},
    {"fifo_with_a_bad_row", source::fifo, "rows.csv", [] { return std::string("x,y,z\n1,2,3\n4,5,abc\n"); },
     "line 3: column 3: 'abc' is not a number"},
    {"fifo_of_a_ply_header_gone_wrong", source::fifo, "scan.ply",
     [] { return std::string("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nwhatever\n"); },
     "line 5: unknown header keyword 'whatever'"},
    {"standard_input_with_a_bad_row", source::fifo_on_standard_input, "stdin",
     [] { return std::string("1 2\n3 4 5\n"); }, "standard input: line 2: 3 columns, expected 2"},
};

class BoundedInput : public ::testing::TestWithParam<bounded_case> {};

TEST_P(BoundedInput, RefusedAtOnceWithLittleMemory) {
    const bounded_case& c = GetParam();
    temp_dir dir("bounded");
    const long limit = baseline_kib(dir) + memory_margin_kib;
    std::string cloud = c.path;
    spawn_options spawn;
    pid_t writer = -1;
    if (c.from != source::path) {
        cloud = dir.file(c.path);
        if (c.from == source::file) {
            write_bytes(cloud, c.bytes());
        } else {
            ASSERT_EQ(::mkfifo(cloud.c_str(), 0600), 0);
            writer = start_fifo_writer(cloud, c.bytes(), true);
            if (c.from == source::fifo_on_standard_input) {
                spawn.stdin_path = cloud;
                cloud = "-";
            }
        }
    }
    const std::string output = dir.file("out.csv");
    const watched_run run = watch(spawn_tool(dir, {"knn", "-o", output, cloud}, spawn), hang, limit);
    if (writer > 0) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
    }
    EXPECT_FALSE(run.timed_out) << "still running after " << hang.count() << " s";
    EXPECT_FALSE(run.over_memory) << run.peak_kib << " KiB, more than " << limit << " KiB";
    ASSERT_TRUE(run.exited);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "status " << run.status;
    const std::string err = read_bytes(dir.file("stderr.txt"));
    EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Sources, BoundedInput, ::testing::ValuesIn(bounded_cases),
                         [](const ::testing::TestParamInfo<bounded_case>& i) { return std::string(i.param.name); });

// A real cloud read from a pipe, whose size nothing announces, costs memory in
// proportion to its points: the coordinates twice at most (the blocks they arrive in,
// then the cloud they are joined into), beyond the tiny run and a few MiB of buffers.
// Query points of another dimension end the run once both files are read, before any
// tree is built.
TEST(BoundedInput, CloudFromAPipeCostsItsPointsOnly) {
    temp_dir dir("pipe");
    const long baseline = baseline_kib(dir);
    const std::size_t points = 2000000;
    const std::string queries = dir.file("queries.xyz");
    write_bytes(queries, "1 2\n");
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary PLY" : "ASCII PLY");
        const std::string fifo = dir.file(binary ? "binary" : "ascii");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const pid_t writer = start_fifo_writer(fifo, ply_bytes(make_cloud(points, 3, 11, false), binary, false), false);
        spawn_options spawn;
        spawn.stdin_path = fifo;
        const long limit = baseline + static_cast<long>(2 * points * 3 * sizeof(float) / 1024) + (16 << 10);
        const watched_run run = watch(spawn_tool(dir, {"knn", "--queries", queries, "-"}, spawn), hang, limit);
        // The program has ended (or was stopped): a writer still blocked on the FIFO has no
        // reader left to wait for.
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        EXPECT_FALSE(run.over_memory) << run.peak_kib << " KiB, more than " << limit << " KiB";
        std::printf("peak %ld KiB: %ld KiB beyond the tiny run, for %zu KiB of coordinates\n", run.peak_kib,
                    run.peak_kib - baseline, points * 3 * sizeof(float) / 1024);
        ASSERT_TRUE(run.exited);
        const std::string err = read_bytes(dir.file("stderr.txt"));
        EXPECT_NE(err.find("query points have 2 coordinates, the cloud standard input has 3"), std::string::npos)
            << err;
    }
}

}  // namespace
