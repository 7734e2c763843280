// A batch's large result arrays are made afresh on every call and written once from end
// to end. On Linux each 4 KiB page of them costs a fault on first touch, on whichever
// thread touches it: for the indices of half a million spheres of ~256 points (900 MB),
// about a quarter of a million faults, taken one after another on the caller's thread
// where the array is sized. Mapping the pages beforehand, in stretches on the batch's
// workers, does that work side by side and without a trap per page.
#ifndef QUORIX_DETAIL_PREFAULT_HPP
#define QUORIX_DETAIL_PREFAULT_HPP

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <quorix/detail/thread_runner.hpp>

namespace Quorix {
namespace detail {

// Maps for writing the whole pages inside [data, data + bytes), on up to `threads`
// threads, where the system can (Linux 5.14 and later). Only a request: elsewhere, or
// where it is refused, the pages fault in when first written, as they would have.
inline void prefault(void* data, std::size_t bytes, std::size_t threads) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t page = 4096;
    // Below this, one thread's faults cost less than starting a second.
    constexpr std::size_t stretch = std::size_t{16} << 20;
    if (bytes < stretch) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last <= first) return;
    const std::size_t pages = static_cast<std::size_t>((last - first) / page);
    try {
        run_parallel_ranges(pages, threads, stretch / page, [first](std::size_t from, std::size_t to) {
            ::madvise(reinterpret_cast<void*>(first + from * page), (to - from) * page, MADV_POPULATE_WRITE);
        });
    } catch (...) {
        // A thread that could not be started: the pages fault in as they are written.
    }
#else
    (void)data;
    (void)bytes;
    (void)threads;
#endif
}

}  // namespace detail
}  // namespace Quorix

#endif
