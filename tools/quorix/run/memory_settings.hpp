// How the program asks the C library for memory. A run allocates a few large blocks
// (the cloud, the tree, each chunk's results) and touches every byte of them once; on
// virtual machines a page fault can cost tens of microseconds, so the number of faults,
// not the bytes, decides what memory costs.
#ifndef QUORIX_TOOLS_RUN_MEMORY_SETTINGS_HPP
#define QUORIX_TOOLS_RUN_MEMORY_SETTINGS_HPP

#include <cstddef>

namespace quorix_tools {

// Sets glibc's allocator for a run on `threads` threads: arenas capped at the core
// count, freed blocks kept for reuse rather than unmapped, and the first
// `huge_page_reserve` bytes of the main heap reserved at once and backed by
// transparent huge pages where the system offers them on request. Elsewhere it does
// nothing.
void tune_memory(std::size_t huge_page_reserve);

}  // namespace quorix_tools

#endif
