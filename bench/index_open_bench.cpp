// Opening a saved tree against building it: what a program that queries a large cloud
// again (a robot's map, a service's processes, a pipeline re-run) pays before its first
// answer.
//
//     index_open_bench [POINTS] [FILE]      (defaults: 10,000,000 uniform 3-D points,
//                                            a file under /tmp, removed at the end)
//
// Each figure is the best of five: build (leaf-ordered tree, then its compact form, on
// one thread) and first query; open_tree mapped with the checksum skipped, then read,
// each with the file in the page cache and, where posix_fadvise can drop its pages,
// from the disk; the file's size beside the compact tree's memory.
#include <quorix/compact_tree.hpp>
#include <quorix/index_file.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/batch_nclosest.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/datasets.hpp"

namespace {

using P = Quorix::vector3f;
using Policy = Quorix::BalancedSplitPolicy;
using Tree = Quorix::KdTree<P, Policy>;

double seconds_of(const std::function<void()>& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int repeat = 0; repeat < 5; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Asks the kernel to forget the file's cached pages; false where it keeps them.
bool drop_cached_pages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    ::fdatasync(fd);
    const bool dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

std::size_t file_size(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    return size < 0 ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
    const std::string path = argc > 2 ? argv[2] : "/tmp/quorix_index_open_bench.qix";
    const std::vector<P> points =
        quorix_bench::to_points<P>(quorix_bench::make_coordinates(quorix_bench::Shape::uniform, count, 3, 7), 3);
    const std::vector<P> first_query(points.begin(), points.begin() + 1);
    const Quorix::Queries::nclosest::options settings(8);
    volatile std::size_t sink = 0;  // keeps each first answer alive

    const double build = seconds_of([&] {
        const auto compact =
            std::make_shared<const Quorix::CompactTree<P>>(Quorix::build_leaf_ordered_tree<Policy>(points));
        sink = sink + Quorix::Queries::batch_nclosest<Tree>(compact).search_exact(first_query, settings).indices[0];
    });
    const Quorix::CompactTree<P> compact(Quorix::build_leaf_ordered_tree<Policy>(points));
    Quorix::save_tree(compact, path);

    auto open_and_ask = [&](bool verify, bool cold) {
        return seconds_of([&] {
            if (cold) drop_cached_pages(path);
            Quorix::IndexOpenOptions options;
            options.verify_checksum = verify;
            sink = sink + Quorix::Queries::batch_nclosest<Tree>(Quorix::open_tree<P>(path, options))
                              .search_exact(first_query, settings)
                              .indices[0];
        });
    };
    const bool can_drop = drop_cached_pages(path);
    std::printf("%zu uniform 3-D points, leaves of %zu\n", count, Quorix::default_max_leaf_size);
    const auto file_bytes = static_cast<double>(file_size(path));
    const auto memory_bytes = static_cast<double>(compact.memory_bytes());
    std::printf("file %.1f MB, compact tree in memory %.1f MB (%.2fx), %.2f bytes a point\n", file_bytes / 1e6,
                memory_bytes / 1e6, file_bytes / memory_bytes, file_bytes / static_cast<double>(count));
    std::printf("%-50s %10.4f s\n", "build + first query (1 thread)", build);
    for (const bool cold : {false, true}) {
        if (cold && !can_drop) break;
        for (const bool verify : {false, true}) {
            const double open = open_and_ask(verify, cold);
            const std::string what = std::string("open") + (verify ? ", checksum read" : ", checksum skipped") +
                                     (cold ? ", from disk" : ", cached") + " + first query";
            std::printf("%-50s %10.4f s  (%.0fx faster than building)\n", what.c_str(), open, build / open);
        }
    }
    std::remove(path.c_str());
    return sink == std::numeric_limits<std::size_t>::max() ? 1 : 0;
}
