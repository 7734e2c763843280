// A stateless allocator whose blocks are aligned to `Alignment` bytes; it backs the
// storage of N-D points so that their coordinates can be loaded with aligned SIMD.
#ifndef KEELSON_ALIGNED_ALLOCATOR_HPP
#define KEELSON_ALIGNED_ALLOCATOR_HPP

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include <keelson/detail/aligned_memory.hpp>

namespace Keelson {

template <class T, std::size_t Alignment>
class aligned_allocator {
    static_assert(Alignment >= alignof(T) && (Alignment & (Alignment - 1)) == 0,
                  "Alignment must be a power of two no weaker than the type's own");
    static_assert(Alignment >= sizeof(void*), "the C runtime needs at least pointer alignment");

public:
    using value_type = T;
    using pointer = T*;
    using const_pointer = const T*;
    using reference = T&;
    using const_reference = const T&;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    template <class U>
    struct rebind {
        using other = aligned_allocator<U, Alignment>;
    };

    aligned_allocator() noexcept = default;
    template <class U>
    aligned_allocator(const aligned_allocator<U, Alignment>&) noexcept {}

    size_type max_size() const noexcept { return std::numeric_limits<size_type>::max() / sizeof(T); }

    // Throws std::bad_alloc when n elements do not fit in size_t bytes or the
    // runtime has no block to give.
    T* allocate(size_type n) {
        if (n > max_size()) throw std::bad_alloc();
        return static_cast<T*>(detail::aligned_malloc(n * sizeof(T), Alignment));
    }
    void deallocate(T* block, size_type) noexcept { detail::aligned_free(block); }

    // uBLAS's unbounded_array constructs and destroys elements through its allocator.
    template <class U, class... Args>
    void construct(U* where, Args&&... args) {
        ::new (static_cast<void*>(where)) U(std::forward<Args>(args)...);
    }
    template <class U>
    void destroy(U* where) noexcept {
        where->~U();
    }

    T* address(T& value) const noexcept { return &value; }
    const T* address(const T& value) const noexcept { return &value; }
};

template <class T, class U, std::size_t A>
bool operator==(const aligned_allocator<T, A>&, const aligned_allocator<U, A>&) noexcept {
    return true;
}
template <class T, class U, std::size_t A>
bool operator!=(const aligned_allocator<T, A>&, const aligned_allocator<U, A>&) noexcept {
    return false;
}

}  // namespace Keelson

#endif
