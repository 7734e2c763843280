#include "run/memory_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorix_tools {

void tune_memory(std::size_t huge_page_reserve) {
#ifdef __GLIBC__
    // glibc gives threads up to 8 memory arenas a core, each keeping what was freed in
    // it for reuse: with many more threads than cores the chunks' buffers would then be
    // kept many times over. More arenas than hardware threads buy no speed.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    // Every chunk's buffers are megabytes: by default glibc maps blocks that large
    // afresh and gives freed memory back, so each chunk would fault its pages in again.
    // Kept instead, they are reused from chunk to chunk; what is in flight is bounded,
    // so what is kept is too. 32 MiB is the largest threshold glibc takes.
    constexpr int largest_heap_block = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, largest_heap_block);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(huge_page_reserve + (256u << 20), 1u << 30)));

#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The cloud, its points and the tree are made on this thread, so they come from
    // the main heap. Growing it once by the whole reserve (the padding glibc adds to
    // each growth) and asking for huge pages on that stretch lets one fault bring in
    // 2 MiB instead of 4 KiB. Untouched, the reserve costs address space only.
    if (huge_page_reserve == 0) return;
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
    mallopt(M_TOP_PAD, static_cast<int>(std::min<std::size_t>(huge_page_reserve, 1u << 30)));
    // Larger than what a fresh heap has free, and below the mapping threshold: the heap
    // must grow to hold it, by the padding as well.
    void* const grow = std::malloc(std::size_t{1} << 20);
    // Written once, so that the compiler cannot drop the allocation as unused.
    if (grow) *static_cast<volatile char*>(grow) = 0;
    std::free(grow);
    mallopt(M_TOP_PAD, 128 << 10);  // glibc's default again
    const auto after = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t first = (before + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = after & ~(huge_page - 1);
    // Only a hint: where huge pages are off or refused, pages stay small.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
#else
    (void)huge_page_reserve;
#endif
}

}  // namespace quorix_tools
