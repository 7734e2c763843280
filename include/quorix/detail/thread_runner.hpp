// The one way the library, its builder, the batch queries and the program run work on
// several threads. run_on_threads starts the threads and brings back their failures;
// the shapes of work above it share items out through a counter:
//
//     run_workers(count, workers, make_worker)   items [0, count), the next free one to
//                                               each worker, with per-worker state
//     run_parallel_tasks(count, threads, task)   the same without per-worker state
//     run_parallel_ranges(count, threads, ...)   a few long ranges, one per thread
//     run_chunks(plan_chunks(count, threads), make_worker)
//                                               runs of consecutive items, for batches
//                                               that answer items in an arranged order
//
// The caller's thread is always one of the workers; with one worker nothing else is
// started. The first exception thrown by any worker (its setup included) stops the
// others before their next item and is rethrown on the caller's thread once every
// thread has ended, so nothing is still running when the caller unwinds.
#ifndef QUORIX_DETAIL_THREAD_RUNNER_HPP
#define QUORIX_DETAIL_THREAD_RUNNER_HPP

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

// Runs body(w) for w = 0 .. threads - 1 (0 counts as 1), body(0) on the caller's thread
// and each other on a thread of its own, and returns once all have ended. An exception
// that escapes a body, or a thread that cannot be started, is handed at once to
// fail(error), on the thread where it happened, so that the other bodies can be told
// to stop; when a thread cannot be started the caller's own body is not run. The first
// such exception is rethrown on the caller's thread after all threads have ended.
// fail must not throw.
template <class Body, class Fail>
void run_on_threads(std::size_t threads, Body&& body, Fail&& fail) {
    threads = std::max<std::size_t>(threads, 1);
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto failed = [&](std::exception_ptr error) noexcept {
        {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = error;
        }
        fail(std::move(error));
    };
    auto run = [&](std::size_t w) noexcept {
        try {
            body(w);
        } catch (...) {
            failed(std::current_exception());
        }
    };

    std::vector<std::thread> helpers;
    bool started = true;
    try {
        helpers.reserve(threads - 1);
        for (std::size_t w = 1; w < threads; ++w) helpers.emplace_back(run, w);
    } catch (...) {
        // No thread (or no room to keep one): those already started are told to stop.
        started = false;
        failed(std::current_exception());
    }
    if (started) run(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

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
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    run_on_threads(
        std::min(std::max<std::size_t>(workers, 1), count),
        [&](std::size_t worker) {
            auto work = make_worker(worker);
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) break;
                work(i);
            }
        },
        [&stop](std::exception_ptr) noexcept { stop.store(true, std::memory_order_relaxed); });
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

// How a batch of items is cut into chunks of consecutive items and shared out. Chunks
// handed out in ascending order keep each thread's sequence of chunks in the order the
// caller arranged the items (the tree's leaf order, for the batch queries), while a
// slow chunk on one thread never holds up the others.
struct chunk_plan {
    std::size_t item_count = 0;
    std::size_t chunk_size = 1;
    std::size_t chunk_count = 0;
    std::size_t worker_count = 1;  // threads that take part, the caller's included

    std::size_t begin_of(std::size_t chunk) const noexcept { return chunk * chunk_size; }
    std::size_t end_of(std::size_t chunk) const noexcept { return std::min(item_count, (chunk + 1) * chunk_size); }
};

// Chunks small enough that each worker takes many (the load evens out, and a failure
// stops the others soon), large enough that a chunk answers queries from a run of
// neighbouring leaves. No more workers than chunks; 0 threads means 1.
inline chunk_plan plan_chunks(std::size_t item_count, std::size_t threads) {
    constexpr std::size_t largest_chunk = 256;
    constexpr std::size_t chunks_per_worker = 16;
    chunk_plan plan;
    plan.item_count = item_count;
    const std::size_t wanted = std::max<std::size_t>(1, std::min(threads, item_count));
    plan.chunk_size = std::min(largest_chunk, std::max<std::size_t>(1, item_count / (wanted * chunks_per_worker)));
    plan.chunk_count = item_count / plan.chunk_size + (item_count % plan.chunk_size != 0);
    plan.worker_count = std::max<std::size_t>(1, std::min(wanted, plan.chunk_count));
    return plan;
}

// Calls make_worker(w) once on each worker's own thread (w = 0 on the caller's), and
// the callable it returns, work(chunk, begin, end), for each chunk that worker takes.
// Per-thread state (scratch buffers, traversal stacks, handles) lives in that callable.
template <class MakeWorker>
void run_chunks(const chunk_plan& plan, MakeWorker&& make_worker) {
    run_workers(plan.chunk_count, plan.worker_count, [&plan, &make_worker](std::size_t worker) {
        return [&plan, work = make_worker(worker)](std::size_t chunk) mutable {
            work(chunk, plan.begin_of(chunk), plan.end_of(chunk));
        };
    });
}

}  // namespace detail
}  // namespace Quorix

#endif
