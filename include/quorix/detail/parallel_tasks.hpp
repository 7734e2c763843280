// Runs a batch of independent tasks on a few threads: each thread takes the next task
// from a shared counter until none is left, so a slow task never holds up the others.
//
// The caller's thread is one of the workers; with one worker, or one task, nothing
// else is started. The first exception thrown by any task stops the others before
// their next task and is rethrown on the caller's thread once every thread has ended,
// so no task is still running when the caller unwinds.
#ifndef QUORIX_DETAIL_PARALLEL_TASKS_HPP
#define QUORIX_DETAIL_PARALLEL_TASKS_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Quorix {
namespace detail {

// The fewest points worth a thread's task in the builder (a range to check or copy, a
// subtree to build): below this, starting and joining a thread costs more than the
// work it takes over.
constexpr std::size_t parallel_build_min_points = 4096;

// Calls make_worker(w) once on each of `workers` threads (w = 0 on the caller's), and
// the callable it returns, work(i), for every i in [0, count) that worker takes from a
// shared counter in ascending order. Per-thread state lives in that callable, so it is
// made, used and freed on one thread.
template <class MakeWorker>
void run_workers(std::size_t count, std::size_t workers, MakeWorker&& make_worker) {
    if (count == 0) return;
    workers = std::min(std::max<std::size_t>(workers, 1), count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr error) {
        const std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::move(error);
        stop.store(true, std::memory_order_relaxed);
    };
    auto body = [&](std::size_t worker) {
        try {
            auto work = make_worker(worker);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) break;
                work(i);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };

    std::vector<std::thread> helpers;
    try {
        helpers.reserve(workers - 1);
        for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(body, w);
    } catch (...) {
        // No thread (or no room to keep one): stop those already started.
        fail(std::current_exception());
    }
    if (!stop.load(std::memory_order_relaxed)) body(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// Calls task(i) once for every i in [0, count), on at most `threads` threads (0 means 1).
template <class Task>
void run_parallel_tasks(std::size_t count, std::size_t threads, Task&& task) {
    if (std::min(std::max<std::size_t>(threads, 1), count) <= 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    run_workers(count, threads, [&task](std::size_t) { return [&task](std::size_t i) { task(i); }; });
}

// Calls work(begin, end) for consecutive ranges that cover [0, count), at most
// `threads` of them and none shorter than `min_range` (one range when count is below
// it), each on its own thread.
template <class Work>
void run_parallel_ranges(std::size_t count, std::size_t threads, std::size_t min_range, Work&& work) {
    const std::size_t most = count / std::max<std::size_t>(min_range, 1);
    const std::size_t ranges = std::max<std::size_t>(1, std::min(std::max<std::size_t>(threads, 1), most));
    const std::size_t size = count / ranges, longer = count % ranges;  // the first `longer` take one more
    run_parallel_tasks(ranges, ranges, [&](std::size_t r) {
        const std::size_t begin = r * size + std::min(r, longer);
        work(begin, begin + size + (r < longer ? 1 : 0));
    });
}

}  // namespace detail
}  // namespace Quorix

#endif
