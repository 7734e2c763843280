// The tool killed at random moments, again and again: whatever the moment and the
// signal (SIGKILL, SIGQUIT, SIGUSR1, SIGTERM, SIGINT, SIGHUP, or a file size limit that
// the output passes), the directory of the output holds nothing but what was there and
// the target, and the target holds either its old contents or the whole new result.
// Labelled slow: it runs the tool a few dozen times.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloud_files.hpp"

namespace {

using namespace quorix_tools_test;

struct output_form {
    const char* file;
    std::vector<std::string> options;
};

TEST(KillAtRandom, NothingButTheTargetIsLeft) {
    temp_dir dir("kill");
    const std::string cloud = dir.file("cloud.npy");
    write_bytes(cloud, npy_bytes(make_cloud(100000, 3, 23, false), false));
    const output_form forms[] = {{"out.csv", {"knn", "-k", "4"}},
                                 {"out.npz", {"knn", "-k", "4", "-j", "2"}},
                                 {"out.npy", {"radius", "--radius", "1.5", "-j", "2"}}};
    const std::vector<std::string> inputs = {"cloud.npy", "stderr.txt", "stdout.txt"};

    // A whole run of each form: its result, and how long it takes, to spread the kills over.
    std::vector<std::string> results;
    double longest = 0.0;
    for (const output_form& form : forms) {
        std::vector<std::string> arguments = form.options;
        arguments.insert(arguments.end(), {"-o", dir.file(form.file), cloud});
        const auto start = std::chrono::steady_clock::now();
        const watched_run run = watch(spawn_tool(dir, arguments), std::chrono::seconds(120));
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(run.exited && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        results.push_back(read_bytes(dir.file(form.file)));
        std::filesystem::remove(dir.file(form.file));
    }

    std::printf("a whole run takes up to %.3f s\n", longest);
    const int signals[] = {SIGKILL, SIGQUIT, SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGXFSZ};
    const std::uint32_t seed = 20240611;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> moment(0.0, 1.1 * longest);
    int interrupted = 0, clean = 0, late = 0;
    for (int round = 0; round < 28; ++round) {
        const std::size_t f = static_cast<std::size_t>(round) % 3;
        const output_form& form = forms[f];
        const int signal_number = signals[static_cast<std::size_t>(round / 3) % 7];
        const bool had_target = round % 2 == 0;  // a new file, or one replaced
        const double delay = moment(rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + form.file +
                     ", signal " + std::to_string(signal_number) + " after " + std::to_string(delay) + " s" +
                     (had_target ? ", replacing a file" : ", a new file"));
        const std::string target = dir.file(form.file);
        if (had_target) write_bytes(target, "previous contents\n");

        spawn_options spawn;
        if (signal_number == SIGXFSZ)
            spawn.file_size_limit = std::uniform_int_distribution<rlim_t>(0, results[f].size())(rng);
        std::vector<std::string> arguments = form.options;
        arguments.insert(arguments.end(), {"-o", target, cloud});
        const pid_t pid = spawn_tool(dir, arguments, spawn);
        if (signal_number != SIGXFSZ) {
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            ::kill(pid, signal_number);
        }
        const watched_run run = watch(pid, std::chrono::seconds(120));
        ASSERT_TRUE(run.exited);
        const bool completed = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        if (!completed) ++interrupted;
        if (WIFEXITED(run.status) && !completed) {
            // Only the file size limit ends a run with an error: one line, naming it.
            const std::string err = read_bytes(dir.file("stderr.txt"));
            EXPECT_NE(err.find("File too large"), std::string::npos) << err;
        }

        // The target, and nothing else beside the inputs: the old file, or the new one
        // whole (a signal may also land after the output was committed).
        std::vector<std::string> expected = inputs;
        const bool target_there = std::filesystem::exists(target);
        if (target_there) expected.push_back(form.file);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_in(dir.path()), expected);
        if (completed) {
            EXPECT_TRUE(target_there);
        } else if (!had_target) {
            ++(target_there ? late : clean);
        }
        if (target_there) {
            const std::string now = read_bytes(target);
            EXPECT_TRUE(now == results[f] || (!completed && now == "previous contents\n"))
                << now.size() << " bytes in the target";
            std::filesystem::remove(target);
        }
    }
    std::printf("%d of 28 runs ended by the signal (%d before their output had a name, %d after)\n", interrupted, clean,
                late);
    EXPECT_GT(interrupted, 0);
}

}  // namespace
