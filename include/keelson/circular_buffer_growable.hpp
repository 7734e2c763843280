// A ring buffer whose capacity is a power of two (8 at first) and doubles when full.
// It never shrinks, so a buffer that is reused reaches a steady capacity and then
// allocates nothing. Used through std::stack it behaves as a plain array stack.
#ifndef KEELSON_CIRCULAR_BUFFER_GROWABLE_HPP
#define KEELSON_CIRCULAR_BUFFER_GROWABLE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace Keelson {

template <class T, class Alloc = std::allocator<T>>
class circular_buffer_growable : private Alloc {  // the allocator is stateless: keep it as an empty base
    using traits = std::allocator_traits<Alloc>;

public:
    using value_type = T;
    using allocator_type = Alloc;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;

    static constexpr size_type initial_capacity = 8;

    circular_buffer_growable() : mask(initial_capacity - 1) {
        storage_begin = traits::allocate(allocator(), initial_capacity);
        head = tail = storage_begin;
        storage_end = storage_begin + initial_capacity;
    }

    // Copies keep the source's capacity and its elements, oldest first. A copy of a
    // moved-from buffer owns no storage either.
    circular_buffer_growable(const circular_buffer_growable& other)
        : Alloc(traits::select_on_container_copy_construction(other.allocator())),
          mask(other.mask),
          tail(nullptr),
          head(nullptr),
          storage_end(nullptr),
          storage_begin(nullptr) {
        const size_type count = other.capacity();
        if (count == 0) return;
        storage_begin = traits::allocate(allocator(), count);
        storage_end = storage_begin + count;
        head = tail = storage_begin;
        try {
            for (size_type i = 0, n = other.size(); i < n; ++i) {
                traits::construct(allocator(), tail, other.at_offset(i));
                ++tail;
            }
        } catch (...) {
            destroy_and_release();
            throw;
        }
    }

    // A moved-from buffer owns no storage; it may be destroyed or assigned to, and a
    // push into it starts again from the initial capacity.
    circular_buffer_growable(circular_buffer_growable&& other) noexcept
        : Alloc(std::move(other.allocator())),
          mask(other.mask),
          tail(other.tail),
          head(other.head),
          storage_end(other.storage_end),
          storage_begin(other.storage_begin) {
        other.mask = 0;
        other.tail = other.head = other.storage_end = other.storage_begin = nullptr;
    }

    circular_buffer_growable& operator=(circular_buffer_growable other) noexcept {
        swap(other);
        return *this;
    }

    ~circular_buffer_growable() { destroy_and_release(); }

    void swap(circular_buffer_growable& other) noexcept {
        using std::swap;
        swap(mask, other.mask);
        swap(tail, other.tail);
        swap(head, other.head);
        swap(storage_end, other.storage_end);
        swap(storage_begin, other.storage_begin);
    }
    friend void swap(circular_buffer_growable& a, circular_buffer_growable& b) noexcept { a.swap(b); }

    size_type size() const noexcept { return static_cast<size_type>(static_cast<std::uint64_t>(tail - head) & mask); }
    bool empty() const noexcept { return head == tail; }
    // Number of slots; the buffer holds at most capacity() - 1 elements.
    size_type capacity() const noexcept { return storage_begin ? static_cast<size_type>(mask + 1) : 0; }

    void push_back(const T& value) {
        if (size() == mask) grow();
        traits::construct(allocator(), tail, value);
        if (++tail == storage_end) tail = storage_begin;
    }

    T& back() noexcept { return *(tail == storage_begin ? storage_end - 1 : tail - 1); }
    const T& back() const noexcept { return *(tail == storage_begin ? storage_end - 1 : tail - 1); }

    void pop_back() noexcept {
        tail = (tail == storage_begin ? storage_end : tail) - 1;
        traits::destroy(allocator(), tail);
    }

    // Doubles the capacity, keeping the elements in order, oldest first. Leaves the
    // buffer unchanged when the block cannot be had.
    void grow() {
        const size_type old_capacity = capacity();
        const size_type limit = traits::max_size(allocator());
        if (old_capacity > limit / 2) throw std::bad_alloc();
        const size_type new_capacity = old_capacity == 0 ? initial_capacity : 2 * old_capacity;
        T* block = traits::allocate(allocator(), new_capacity);
        T* out = block;
        const size_type count = size();
        try {
            for (size_type i = 0; i < count; ++i, ++out) traits::construct(allocator(), out, at_offset(i));
        } catch (...) {
            while (out != block) traits::destroy(allocator(), --out);
            traits::deallocate(allocator(), block, new_capacity);
            throw;
        }
        destroy_and_release();
        storage_begin = head = block;
        tail = block + count;
        mask = new_capacity - 1;
        storage_end = block + new_capacity;
    }

private:
    Alloc& allocator() noexcept { return *this; }
    const Alloc& allocator() const noexcept { return *this; }

    // The element `i` places after the oldest one.
    const T& at_offset(size_type i) const noexcept {
        const std::uint64_t slot = (static_cast<std::uint64_t>(head - storage_begin) + i) & mask;
        return storage_begin[slot];
    }

    void destroy_and_release() noexcept {
        if (!storage_begin) return;
        while (!empty()) pop_back();
        traits::deallocate(allocator(), storage_begin, capacity());
    }

    std::uint64_t mask;  // capacity - 1
    T* tail;             // where push_back writes next
    T* head;             // the oldest element
    T* storage_end;      // one past the last slot
    T* storage_begin;    // the block obtained from the allocator
};

}  // namespace Keelson

#endif
