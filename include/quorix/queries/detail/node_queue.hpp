// The priority queue of the approximate search: postponed subtrees, nearest box first.
#ifndef QUORIX_QUERIES_DETAIL_NODE_QUEUE_HPP
#define QUORIX_QUERIES_DETAIL_NODE_QUEUE_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Quorix {
namespace Queries {
namespace detail {

// A postponed subtree: its node (a tree node's address, or a compact tree's link) and
// the squared distance from the query to its box.
template <class Node>
struct queue_entry {
    Node node;
    float squared_box_distance;
};

// Ranks the farther box lower, so that the queue's top is the nearest box.
template <class Node>
struct farther_box {
    bool operator()(const queue_entry<Node>& a, const queue_entry<Node>& b) const noexcept {
        return a.squared_box_distance > b.squared_box_distance;
    }
};

// Entries held without a heap allocation: exact-mode searches for 8 neighbours among a
// million points held at most 35, so typical searches never leave them.
constexpr std::size_t node_queue_reserve = 64;

// A binary heap of boxes, nearest on top, kept with std::push_heap and std::pop_heap
// exactly as std::priority_queue keeps its vector, so that boxes at equal distances
// come out in the same order; the storage starts in the object and moves to the heap
// only when it runs out.
template <class Node>
class node_queue {
public:
    node_queue() noexcept = default;
    node_queue(const node_queue&) = delete;
    node_queue& operator=(const node_queue&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }
    const queue_entry<Node>& top() const noexcept { return data_[0]; }

    void push(const queue_entry<Node>& entry) {
        if (size_ == capacity_) grow();
        data_[size_++] = entry;
        std::push_heap(data_, data_ + size_, farther_box<Node>());
    }

    void pop() noexcept {
        std::pop_heap(data_, data_ + size_, farther_box<Node>());
        --size_;
    }

private:
    void grow() {
        std::vector<queue_entry<Node>> larger(2 * capacity_);
        std::copy(data_, data_ + size_, larger.begin());
        spill_.swap(larger);
        data_ = spill_.data();
        capacity_ = spill_.size();
    }

    queue_entry<Node> inline_[node_queue_reserve];
    std::vector<queue_entry<Node>> spill_;
    queue_entry<Node>* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = node_queue_reserve;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
