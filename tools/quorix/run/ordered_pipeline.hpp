// Work cut into numbered chunks, made on worker threads and consumed in order on the
// calling thread:
//
//     run_ordered_pipeline<std::string>(chunk_count, workers, window,
//         [&](std::size_t chunk, std::string& text) { ... },   // on a worker
//         [&](std::size_t chunk, std::string& text) { ... });  // on the caller, 0, 1, 2, ...
//
// Workers take the lowest chunk not yet taken, so the chunk the caller waits for is
// always the oldest one in progress. A worker starts a chunk only while fewer than
// `window` chunks are taken and not yet consumed, so at most `window` products exist
// at once, however many workers there are and however slow the consumer is: the
// memory held stays bounded while workers keep producing as the caller consumes.
//
// The first exception, from a worker or from the consumer, stops the workers before
// their next chunk; it is rethrown on the calling thread once every worker has ended
// (the library's thread runner starts and joins the threads).
#ifndef QUORIX_TOOLS_RUN_ORDERED_PIPELINE_HPP
#define QUORIX_TOOLS_RUN_ORDERED_PIPELINE_HPP

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include <quorix/detail/thread_runner.hpp>

namespace quorix_tools {

template <class Product, class Produce, class Consume>
void run_ordered_pipeline(std::size_t chunk_count, std::size_t workers, std::size_t window, Produce produce,
                          Consume consume) {
    workers = std::max<std::size_t>(1, std::min(workers, chunk_count));
    window = std::max<std::size_t>(window, 1);
    if (chunk_count == 0) return;

    struct slot {
        Product product{};
        bool ready = false;
    };
    std::vector<slot> slots(window);  // chunk c lives in slots[c % window]
    std::mutex mutex;
    std::condition_variable may_take;   // workers: a place in the window opened, or stop
    std::condition_variable may_write;  // caller: a chunk is ready, or an error
    std::size_t next = 0;               // the next chunk to take
    std::size_t consumed = 0;           // chunks consumed so far
    std::exception_ptr error;

    auto fail = [&](std::exception_ptr e) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = e;
        may_take.notify_all();
        may_write.notify_all();
    };

    auto work = [&]() {
        for (;;) {
            std::size_t chunk = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                may_take.wait(lock, [&] { return error || next == chunk_count || next < consumed + window; });
                if (error || next == chunk_count) return;
                chunk = next++;
            }
            Product product{};
            produce(chunk, product);
            const std::lock_guard<std::mutex> lock(mutex);
            slots[chunk % window].product = std::move(product);
            slots[chunk % window].ready = true;
            may_write.notify_all();
        }
    };

    // The caller's thread (body 0) consumes; the others produce.
    auto consume_in_order = [&]() {
        for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
            Product product{};
            {
                std::unique_lock<std::mutex> lock(mutex);
                slot& s = slots[chunk % window];
                may_write.wait(lock, [&] { return error || s.ready; });
                if (error) return;
                product = std::move(s.product);
                s.product = Product{};
                s.ready = false;
            }
            consume(chunk, product);
            // Counted only now, so the product being written stays within the window.
            product = Product{};
            const std::lock_guard<std::mutex> lock(mutex);
            ++consumed;
            may_take.notify_all();
        }
    };
    Quorix::detail::run_on_threads(
        workers + 1, [&](std::size_t w) { w == 0 ? consume_in_order() : work(); },
        [&](std::exception_ptr e) noexcept { fail(e); });
}

}  // namespace quorix_tools

#endif
