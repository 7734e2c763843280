// Runs a batch's items on a few threads: the items [0, count) are cut into chunks of
// consecutive items, and each thread takes the next chunk from a shared counter until
// none is left. Items handed out in ascending order keep each thread's sequence of
// chunks in the order the caller arranged (the tree's leaf order, for the batches),
// while a slow chunk on one thread never holds up the others.
//
// The caller's thread is one of the workers; with one worker nothing else is started.
// The first exception thrown on any worker (its setup included) stops the others
// before their next chunk and is rethrown on the caller's thread once all have ended.
#ifndef QUORIX_QUERIES_DETAIL_CHUNK_RUNNER_HPP
#define QUORIX_QUERIES_DETAIL_CHUNK_RUNNER_HPP

#include <algorithm>
#include <cstddef>

#include <quorix/detail/parallel_tasks.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// How a batch is cut up and shared out.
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
// Per-thread state (scratch buffers, traversal stacks, handles) lives in that
// callable, so it is made, used and freed on one thread.
template <class MakeWorker>
void run_chunks(const chunk_plan& plan, MakeWorker&& make_worker) {
    Quorix::detail::run_workers(plan.chunk_count, plan.worker_count, [&plan, &make_worker](std::size_t worker) {
        return [&plan, work = make_worker(worker)](std::size_t chunk) mutable {
            work(chunk, plan.begin_of(chunk), plan.end_of(chunk));
        };
    });
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
