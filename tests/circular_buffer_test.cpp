// The growable ring buffer under the traversal stack: capacities, order, growth, and
// what a failed growth leaves behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stack>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <keelson/circular_buffer_growable.hpp>

namespace {

using Keelson::circular_buffer_growable;

// Controls shared by every rebinding of the test allocator, which itself stays
// stateless as the buffer requires.
struct AllocatorControl {
    static inline bool fail_next = false;        // the next allocate throws bad_alloc
    static inline std::size_t max_elements = 0;  // 0: no limit beyond std::allocator's
    static inline std::size_t allocations = 0;
    static inline std::size_t last_request = 0;    // element count of the last allocate
    static inline std::ptrdiff_t outstanding = 0;  // blocks obtained and not returned

    static void reset() {
        fail_next = false;
        max_elements = 0;
        allocations = 0;
        last_request = 0;
        outstanding = 0;
    }
};

template <class T>
struct TestAllocator {
    using value_type = T;
    TestAllocator() = default;
    template <class U>
    TestAllocator(const TestAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (AllocatorControl::fail_next) {
            AllocatorControl::fail_next = false;
            throw std::bad_alloc();
        }
        ++AllocatorControl::allocations;
        ++AllocatorControl::outstanding;
        AllocatorControl::last_request = n;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        --AllocatorControl::outstanding;
        std::allocator<T>().deallocate(p, n);
    }
    std::size_t max_size() const noexcept {
        return AllocatorControl::max_elements ? AllocatorControl::max_elements
                                              : std::numeric_limits<std::size_t>::max() / sizeof(T);
    }
};
template <class T, class U>
bool operator==(const TestAllocator<T>&, const TestAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const TestAllocator<T>&, const TestAllocator<U>&) noexcept {
    return false;
}

// An element whose copy throws once a countdown reaches zero.
struct Fragile {
    static inline int copies_left = -1;  // negative: never throw
    static inline int alive = 0;
    int value = 0;

    explicit Fragile(int v) : value(v) { ++alive; }
    Fragile(const Fragile& other) : value(other.value) {
        if (copies_left == 0) throw std::runtime_error("copy refused");
        if (copies_left > 0) --copies_left;
        ++alive;
    }
    Fragile& operator=(const Fragile&) = default;
    ~Fragile() { --alive; }
};

using Buffer = circular_buffer_growable<int, TestAllocator<int>>;

class CircularBuffer : public ::testing::Test {
protected:
    void SetUp() override { AllocatorControl::reset(); }
    void TearDown() override {
        EXPECT_EQ(AllocatorControl::outstanding, 0) << "a block was not returned";
        AllocatorControl::reset();
    }
};

// Pops everything, newest first.
template <class B>
std::vector<int> drain(B& buffer) {
    std::vector<int> out;
    while (!buffer.empty()) {
        out.push_back(buffer.back());
        buffer.pop_back();
    }
    return out;
}

TEST_F(CircularBuffer, NewBufferHasEightEmptySlots) {
    Buffer buffer;
    EXPECT_EQ(buffer.capacity(), 8u);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(AllocatorControl::allocations, 1u);
    EXPECT_EQ(AllocatorControl::last_request, 8u);
}

TEST_F(CircularBuffer, SevenPushesFillItTheEighthGrows) {
    Buffer buffer;
    for (int i = 1; i <= 7; ++i) buffer.push_back(i * 10);
    EXPECT_EQ(buffer.size(), 7u);
    EXPECT_EQ(buffer.capacity(), 8u);
    EXPECT_EQ(buffer.back(), 70);

    buffer.push_back(80);
    EXPECT_EQ(buffer.capacity(), 16u);
    EXPECT_EQ(buffer.size(), 8u);
    EXPECT_EQ(buffer.back(), 80);
    EXPECT_EQ(drain(buffer), (std::vector<int>{80, 70, 60, 50, 40, 30, 20, 10}));
}

TEST_F(CircularBuffer, HundredPushesPopInReverseAcrossGrowths) {
    Buffer buffer;
    // The capacity after each push: it doubles exactly when the buffer was full.
    for (int i = 0; i < 100; ++i) {
        buffer.push_back(i);
        const std::size_t size = static_cast<std::size_t>(i) + 1;
        std::size_t expected = 8;
        while (size > expected - 1) expected *= 2;
        ASSERT_EQ(buffer.capacity(), expected) << "after push " << i;
        ASSERT_EQ(buffer.size(), size);
        ASSERT_EQ(buffer.back(), i);
    }
    EXPECT_EQ(buffer.capacity(), 128u);
    EXPECT_EQ(AllocatorControl::allocations, 5u);  // 8, 16, 32, 64, 128

    const std::vector<int> popped = drain(buffer);
    ASSERT_EQ(popped.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(popped[static_cast<std::size_t>(i)], 99 - i);
    EXPECT_EQ(buffer.capacity(), 128u);

    // Refilling to the same depth allocates nothing.
    for (int i = 0; i < 100; ++i) buffer.push_back(i);
    EXPECT_EQ(AllocatorControl::allocations, 5u);
    EXPECT_EQ(buffer.capacity(), 128u);
}

TEST_F(CircularBuffer, PushPopCyclesAtEveryDepth) {
    // Alternating pushes and pops around each capacity boundary keep the contents in
    // stack order and never grow past what the deepest fill needed.
    Buffer buffer;
    std::vector<int> model;
    std::uint32_t state = 12345u;  // fixed seed
    for (int step = 0; step < 5000; ++step) {
        state = state * 1664525u + 1013904223u;
        const bool push = model.empty() || (state >> 16) % 3 != 0 || model.size() < 20;
        if (push && model.size() < 40) {
            buffer.push_back(step);
            model.push_back(step);
        } else {
            ASSERT_EQ(buffer.back(), model.back()) << "step " << step;
            buffer.pop_back();
            model.pop_back();
        }
        ASSERT_EQ(buffer.size(), model.size()) << "step " << step;
    }
    EXPECT_EQ(buffer.capacity(), 64u);
    std::vector<int> expected(model.rbegin(), model.rend());
    EXPECT_EQ(drain(buffer), expected);
}

TEST_F(CircularBuffer, FailedGrowLeavesTheBufferUnchanged) {
    struct Case {
        const char* what;
        bool refuse_block;  // the allocator refuses the doubled block
        std::size_t limit;  // max_size of the allocator, 0 for none
    };
    const Case cases[] = {
        {"allocator out of memory", true, 0},
        {"doubled capacity above max_size", false, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AllocatorControl::reset();
        {
            Buffer buffer;
            const std::size_t fill = c.limit ? 15 : 7;  // full at 16 or 8 slots
            for (std::size_t i = 0; i < fill; ++i) buffer.push_back(static_cast<int>(i));
            const std::size_t capacity = buffer.capacity();
            AllocatorControl::max_elements = c.limit;
            AllocatorControl::fail_next = c.refuse_block;
            EXPECT_THROW(buffer.push_back(99), std::bad_alloc);
            EXPECT_EQ(buffer.size(), fill);
            EXPECT_EQ(buffer.capacity(), capacity);
            EXPECT_EQ(buffer.back(), static_cast<int>(fill) - 1);

            // Once memory is there again the buffer grows and keeps everything.
            AllocatorControl::max_elements = 0;
            buffer.push_back(99);
            EXPECT_EQ(buffer.capacity(), 2 * capacity);
            std::vector<int> expected{99};
            for (std::size_t i = fill; i-- > 0;) expected.push_back(static_cast<int>(i));
            EXPECT_EQ(drain(buffer), expected);
        }
        EXPECT_EQ(AllocatorControl::outstanding, 0);
    }
}

TEST_F(CircularBuffer, ElementCopyFailingDuringGrowLeavesTheBufferUnchanged) {
    Fragile::alive = 0;
    {
        circular_buffer_growable<Fragile, TestAllocator<Fragile>> buffer;
        for (int i = 0; i < 7; ++i) buffer.push_back(Fragile(i));
        Fragile::copies_left = 3;  // the grow copies three elements, then fails
        EXPECT_THROW(buffer.push_back(Fragile(7)), std::runtime_error);
        Fragile::copies_left = -1;
        EXPECT_EQ(buffer.size(), 7u);
        EXPECT_EQ(buffer.capacity(), 8u);
        EXPECT_EQ(Fragile::alive, 7);  // the partial copies were destroyed
        for (int i = 6; i >= 0; --i) {
            ASSERT_EQ(buffer.back().value, i);
            buffer.pop_back();
        }
    }
    EXPECT_EQ(Fragile::alive, 0);
    EXPECT_EQ(AllocatorControl::outstanding, 0);
}

TEST_F(CircularBuffer, DestructorDestroysEveryElement) {
    Fragile::alive = 0;
    {
        circular_buffer_growable<Fragile, TestAllocator<Fragile>> buffer;
        for (int i = 0; i < 20; ++i) buffer.push_back(Fragile(i));
        EXPECT_EQ(Fragile::alive, 20);
    }
    EXPECT_EQ(Fragile::alive, 0);
}

TEST_F(CircularBuffer, CopyKeepsCapacityAndOrderAndOwnsItsBlock) {
    Buffer source;
    for (int i = 0; i < 20; ++i) source.push_back(i);
    // Build the copy over zeroed and over junk-filled memory, so that a copy that
    // read its own members before setting them would show it.
    for (const int fill : {0x00, 0xA5}) {
        SCOPED_TRACE(::testing::Message() << "storage filled with " << fill);
        alignas(Buffer) unsigned char raw[sizeof(Buffer)];
        std::fill(std::begin(raw), std::end(raw), static_cast<unsigned char>(fill));
        Buffer* copy = new (raw) Buffer(source);
        EXPECT_EQ(AllocatorControl::last_request, 32u);
        EXPECT_EQ(copy->capacity(), 32u);
        EXPECT_EQ(copy->size(), 20u);
        copy->push_back(100);
        std::vector<int> expected{100};
        for (int i = 19; i >= 0; --i) expected.push_back(i);
        EXPECT_EQ(drain(*copy), expected);
        copy->~Buffer();
    }
    EXPECT_EQ(source.size(), 20u);
    EXPECT_EQ(source.back(), 19);
}

TEST_F(CircularBuffer, MovedFromBufferCanBeReusedCopiedAndAssigned) {
    Buffer source;
    for (int i = 0; i < 10; ++i) source.push_back(i);
    Buffer moved(std::move(source));
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_EQ(moved.capacity(), 16u);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(source.capacity(), 0u);

    Buffer copy_of_empty(source);  // a copy of a moved-from buffer owns nothing either
    EXPECT_TRUE(copy_of_empty.empty());
    copy_of_empty.push_back(5);
    EXPECT_EQ(copy_of_empty.capacity(), 8u);
    EXPECT_EQ(copy_of_empty.back(), 5);

    source.push_back(42);  // starts again from the initial capacity
    EXPECT_EQ(source.capacity(), 8u);
    EXPECT_EQ(source.back(), 42);

    source = moved;  // copy assignment
    EXPECT_EQ(source.size(), 10u);
    EXPECT_EQ(source.back(), 9);
    moved = Buffer();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.capacity(), 8u);
}

TEST_F(CircularBuffer, StackAdaptorMapsToTheBuffer) {
    std::stack<int, Buffer> stack;
    for (int i = 0; i < 30; ++i) stack.push(i);
    EXPECT_EQ(stack.size(), 30u);
    for (int i = 29; i >= 0; --i) {
        ASSERT_EQ(stack.top(), i);
        stack.pop();
    }
    EXPECT_TRUE(stack.empty());
}

}  // namespace
