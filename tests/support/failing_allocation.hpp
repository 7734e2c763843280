// Failure injection for tests: replaces the program's global operator new and delete
// (the shared library's allocations resolve to them too) and defines the hooks of the
// aligned allocation layer, so that a test can count the blocks alive, count the
// allocations and releases of a scope, and make the k-th allocation of a scope fail
// with std::bad_alloc.
//
// It defines global functions: include it in one source file of a test program, and
// before any other header, so that the aligned layer is compiled with its hooks.
#ifndef QUORIX_TESTS_SUPPORT_FAILING_ALLOCATION_HPP
#define QUORIX_TESTS_SUPPORT_FAILING_ALLOCATION_HPP

#if defined(KEELSON_DETAIL_ALIGNED_MEMORY_HPP) && !defined(KEELSON_ALIGNED_MEMORY_HOOKS)
#error "include support/failing_allocation.hpp before any library header"
#endif
#define KEELSON_ALIGNED_MEMORY_HOOKS 1

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include <keelson/detail/aligned_memory.hpp>

namespace quorix_test {
namespace failing_allocation {

// Attempts and releases are counted only while armed; blocks alive are counted always.
inline std::atomic<bool> armed{false};
inline std::atomic<long> attempts{0};
inline std::atomic<long> releases{0};
inline std::atomic<long> fail_at{0};  // 1-based attempt that fails; 0 for none
inline std::atomic<bool> failed{false};
inline std::atomic<std::size_t> failed_bytes{0};  // the size the failed attempt asked for
inline std::atomic<long> live{0};

// True when this attempt, of `bytes` bytes, must fail.
inline bool refuse(std::size_t bytes) noexcept {
    if (!armed.load(std::memory_order_relaxed)) return false;
    const long n = attempts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != fail_at.load(std::memory_order_relaxed)) return false;
    failed_bytes.store(bytes, std::memory_order_relaxed);
    failed.store(true, std::memory_order_relaxed);
    return true;
}

inline void count_release() noexcept {
    live.fetch_sub(1, std::memory_order_relaxed);
    if (armed.load(std::memory_order_relaxed)) releases.fetch_add(1, std::memory_order_relaxed);
}

inline void* obtain(std::size_t bytes) {
    if (refuse(bytes)) throw std::bad_alloc();
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) throw std::bad_alloc();
    live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

inline void* obtain_aligned(std::size_t bytes, std::size_t alignment) {
    if (refuse(bytes)) throw std::bad_alloc();
    bytes = (bytes + alignment - 1) / alignment * alignment;
    void* block = std::aligned_alloc(alignment, bytes ? bytes : alignment);
    if (!block) throw std::bad_alloc();
    live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

inline void release(void* block) noexcept {
    if (!block) return;
    count_release();
    std::free(block);
}

// Counts the allocation attempts and releases made while it lives or until disarm(),
// and fails the k-th attempt (1-based; 0 for none). The state is global: one scope at
// a time. A block allocated before the scope and released inside it counts as a
// release too.
class Scope {
public:
    explicit Scope(long k = 0) {
        attempts = 0;
        releases = 0;
        failed = false;
        failed_bytes = 0;
        fail_at = k;
        armed = true;
    }
    ~Scope() { disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    void disarm() {
        armed = false;
        fail_at = 0;
    }
    long attempted() const { return attempts; }
    long released() const { return releases; }
    bool refused() const { return failed; }
    std::size_t refused_bytes() const { return failed_bytes; }
};

inline long blocks_alive() { return live.load(std::memory_order_relaxed); }

// Fails the k-th allocation of `call`, for k = 1, 2, ... until a call gets through:
// each failure must come out as std::bad_alloc on this thread, leaving no block
// behind (whichever thread the refused allocation was made on); `done(result)`
// checks the call that got through.
template <class Call, class Done>
void fail_each_allocation(Call call, Done done, long max_attempts) {
    for (long k = 1; k <= max_attempts; ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k << " fails");
        const long before = blocks_alive();
        bool thrown = false;
        {
            Scope scope(k);
            try {
                auto result = call();
                scope.disarm();
                done(result);
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            scope.disarm();
            EXPECT_EQ(scope.refused(), thrown) << "a refused allocation must come out as std::bad_alloc";
        }
        EXPECT_EQ(before, blocks_alive()) << "blocks leaked";
        if (!thrown) return;
    }
    ADD_FAILURE() << "no call got through in " << max_attempts << " rounds";
}

}  // namespace failing_allocation
}  // namespace quorix_test

// Kept out of line: g++ warns of a mismatched free when it sees the malloc'd block of
// an inlined operator new reach free in an inlined operator delete.
#if defined(__GNUC__)
#define QUORIX_TEST_NOINLINE __attribute__((noinline))
#else
#define QUORIX_TEST_NOINLINE
#endif

QUORIX_TEST_NOINLINE void* operator new(std::size_t bytes) { return quorix_test::failing_allocation::obtain(bytes); }
QUORIX_TEST_NOINLINE void* operator new[](std::size_t bytes) { return quorix_test::failing_allocation::obtain(bytes); }
QUORIX_TEST_NOINLINE void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return quorix_test::failing_allocation::obtain(bytes);
    } catch (...) {
        return nullptr;
    }
}
QUORIX_TEST_NOINLINE void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return quorix_test::failing_allocation::obtain(bytes);
    } catch (...) {
        return nullptr;
    }
}
QUORIX_TEST_NOINLINE void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return quorix_test::failing_allocation::obtain_aligned(bytes, static_cast<std::size_t>(alignment));
}
QUORIX_TEST_NOINLINE void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return quorix_test::failing_allocation::obtain_aligned(bytes, static_cast<std::size_t>(alignment));
}
QUORIX_TEST_NOINLINE void operator delete(void* block) noexcept { quorix_test::failing_allocation::release(block); }
QUORIX_TEST_NOINLINE void operator delete[](void* block) noexcept { quorix_test::failing_allocation::release(block); }
QUORIX_TEST_NOINLINE void operator delete(void* block, std::size_t) noexcept {
    quorix_test::failing_allocation::release(block);
}
QUORIX_TEST_NOINLINE void operator delete[](void* block, std::size_t) noexcept {
    quorix_test::failing_allocation::release(block);
}
QUORIX_TEST_NOINLINE void operator delete(void* block, const std::nothrow_t&) noexcept {
    quorix_test::failing_allocation::release(block);
}
QUORIX_TEST_NOINLINE void operator delete[](void* block, const std::nothrow_t&) noexcept {
    quorix_test::failing_allocation::release(block);
}
QUORIX_TEST_NOINLINE void operator delete(void* block, std::align_val_t) noexcept {
    quorix_test::failing_allocation::release(block);
}
QUORIX_TEST_NOINLINE void operator delete[](void* block, std::align_val_t) noexcept {
    quorix_test::failing_allocation::release(block);
}
QUORIX_TEST_NOINLINE void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    quorix_test::failing_allocation::release(block);
}
QUORIX_TEST_NOINLINE void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    quorix_test::failing_allocation::release(block);
}

// The aligned layer: the block itself still comes from the C runtime.
void Keelson::detail::aligned_malloc_hook(std::size_t bytes) {
    if (quorix_test::failing_allocation::refuse(bytes)) throw std::bad_alloc();
}
void Keelson::detail::aligned_malloc_done_hook(void*) noexcept {
    quorix_test::failing_allocation::live.fetch_add(1, std::memory_order_relaxed);
}
void Keelson::detail::aligned_free_hook(void*) noexcept { quorix_test::failing_allocation::count_release(); }

#endif
