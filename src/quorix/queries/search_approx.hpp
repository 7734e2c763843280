// Approximate k-nearest search by priority search (Arya and Mount 1993; Arya, Mount,
// Netanyahu, Silverman and Wu 1998): descend to one leaf, queueing each child passed
// by the squared distance to its box, then descend again from the nearest queued box
// until no queued box can improve the result or the leaf budget is spent.
#ifndef QUORIX_SRC_SEARCH_APPROX_HPP
#define QUORIX_SRC_SEARCH_APPROX_HPP

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORIX_SEARCH_APPROX_SSE2 1
#endif

#include <quorix/kd_tree.hpp>
#include <quorix/kernels.hpp>
#include <quorix/queries/nclosest.hpp>
#include <ravel/const_base_iterator.hpp>

#include "detail/append_record.hpp"
#include "detail/point_access.hpp"
#include "detail/prefetch.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// distance_squared(p, closest_point(box, p)), summed in full; the N-D form makes no
// clamped point.
template <std::size_t N>
inline float squared_box_distance(const BoundingBox<vector4f<N>>& box, const vector4f<N>& p) noexcept {
    return box_distance_squared(box, p);
}
inline float squared_box_distance(const BoundingBox<vectorNf>& box, const vectorNf& p) noexcept {
    return Quorix::detail::box_distance_squared(box, p);
}

// Both cache lines that a descent reads of a node: links, split and box.
template <class P>
inline void prefetch_node(const KdTreeNode<P>* node) noexcept {
    prefetch_line(node);
    prefetch_line(&node->box.upper);
}

// The best records found so far, nearest first; records of equal squared distance in
// the order their points were scanned. `records` has room for `capacity` records and
// never grows; the first `count` are valid.
template <class P>
struct candidate_list {
    neighbor<P>* records;
    std::uint64_t count;
    std::uint64_t capacity;

    bool full() const noexcept { return count == capacity; }

    // Enters a record behind every record that is not farther; when the list is full
    // the last record falls out.
    void insert(std::uint64_t index, float s, const P* point) noexcept {
        std::uint64_t j = count;
        while (j > 0 && records[j - 1].squared_distance > s) {
            if (j < capacity) records[j] = records[j - 1];
            --j;
        }
        if (j < capacity) records[j] = neighbor<P>{index, s, point};
        if (count < capacity) ++count;
    }
};

template <class P>
struct queue_entry {
    const KdTreeNode<P>* node;
    float squared_box_distance;
};

// Ranks the farther box lower, so that the queue's top is the nearest box.
template <class P>
struct farther_box {
    bool operator()(const queue_entry<P>& a, const queue_entry<P>& b) const noexcept {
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
template <class P>
class node_queue {
public:
    node_queue() noexcept = default;
    node_queue(const node_queue&) = delete;
    node_queue& operator=(const node_queue&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    const queue_entry<P>& top() const noexcept { return data_[0]; }

    void push(const queue_entry<P>& entry) {
        if (size_ == capacity_) grow();
        data_[size_++] = entry;
        std::push_heap(data_, data_ + size_, farther_box<P>());
    }

    void pop() noexcept {
        std::pop_heap(data_, data_ + size_, farther_box<P>());
        --size_;
    }

private:
    void grow() {
        std::vector<queue_entry<P>> larger(2 * capacity_);
        std::copy(data_, data_ + size_, larger.begin());
        spill_.swap(larger);
        data_ = spill_.data();
        capacity_ = spill_.size();
    }

    queue_entry<P> inline_[node_queue_reserve];
    std::vector<queue_entry<P>> spill_;
    queue_entry<P>* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = node_queue_reserve;
};

// Up to this many records the candidate list lives on the stack instead of the heap.
constexpr std::uint64_t inline_candidates = 32;

// The working state of one call.
template <class P>
class approx_search {
public:
    approx_search(const P& query, const P* points, const nclosest::options& settings, neighbor<P>* records)
        : query_(query),
          points_(points),
          factor_(settings.epsilon + 1.0f),
          candidates_{records, 0, settings.n},
          squared_radius_(settings.max_distance * settings.max_distance) {}

    void run(const KdTreeNode<P>* current, std::uint64_t max_leaves) {
        // The first descent is made whatever the budget, so at least one leaf is scanned.
        descend_and_scan(current);
        for (;;) {
            if (leaf_count_ >= max_leaves && candidates_.full()) break;
            if (queue_.empty()) break;
            if (!(squared_radius_ > queue_.top().squared_box_distance)) break;
            current = queue_.top().node;
            queue_.pop();
            descend_and_scan(current);
        }
    }

    const candidate_list<P>& candidates() const noexcept { return candidates_; }

private:
    void descend_and_scan(const KdTreeNode<P>* current) {
        // Nodes and points are scattered in memory: both children, and every point of
        // a leaf, are requested together so that their loads overlap.
        while (current->first_child) {
            const KdTreeNode<P>& node = *current;
            prefetch_node(node.first_child);
            prefetch_node(node.second_child);
            const float d = coordinate(query_, node.split_dimension) - node.split_value;
            const KdTreeNode<P>* next = node.second_child;
            const KdTreeNode<P>* other = node.first_child;
            if (d > 0.0f) {
                next = node.first_child;
                other = node.second_child;
            }
            const float b = squared_box_distance(other->box, query_);
            if (!(candidates_.full() && b * factor_ >= squared_radius_)) queue_.push(queue_entry<P>{other, b});
            current = next;
        }

        ++leaf_count_;
        const std::vector<std::uint64_t>& indices = current->indices;
        for (const std::uint64_t i : indices) prefetch_line(points_ + i);
        scan(indices.data(), indices.data() + indices.size(), query_);
    }

    void offer(std::uint64_t i, float s) noexcept {
        if (s >= squared_radius_) return;
        candidates_.insert(i, s, points_ + i);
        if (candidates_.full() && candidates_.count > 0)
            squared_radius_ = candidates_.records[candidates_.count - 1].squared_distance;
    }

    template <class Q>
    void scan(const std::uint64_t* index, const std::uint64_t* end, const Q& query) noexcept {
        for (; index != end; ++index) offer(*index, distance_squared(query, points_[*index]));
    }

#ifdef QUORIX_SEARCH_APPROX_SSE2
    // Four points at a time, each lane summing the kernel's terms in the kernel's order,
    // so every squared distance is bit for bit distance_squared's. A group with every
    // point at or beyond the radius is passed over with one test (the radius only
    // shrinks); the others are offered one by one in index order.
    template <std::size_t N>
    void scan(const std::uint64_t* index, const std::uint64_t* end, const vector4f<N>& query) noexcept {
        const __m128 qx = _mm_set1_ps(query[0]);
        const __m128 qy = _mm_set1_ps(query[1]);
        const __m128 qz = _mm_set1_ps(N == 3 ? query[2] : 0.0f);
        for (; end - index >= 4; index += 4) {
            const __m128 p0 = _mm_loadu_ps(points_[index[0]].data);
            const __m128 p1 = _mm_loadu_ps(points_[index[1]].data);
            const __m128 p2 = _mm_loadu_ps(points_[index[2]].data);
            const __m128 p3 = _mm_loadu_ps(points_[index[3]].data);
            const __m128 xy01 = _mm_unpacklo_ps(p0, p1);
            const __m128 xy23 = _mm_unpacklo_ps(p2, p3);
            const __m128 dx = _mm_sub_ps(qx, _mm_movelh_ps(xy01, xy23));
            const __m128 dy = _mm_sub_ps(qy, _mm_movehl_ps(xy23, xy01));
            __m128 s = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
            if (N == 3) {
                const __m128 zw01 = _mm_unpackhi_ps(p0, p1);
                const __m128 zw23 = _mm_unpackhi_ps(p2, p3);
                const __m128 dz = _mm_sub_ps(qz, _mm_movelh_ps(zw01, zw23));
                s = _mm_add_ps(s, _mm_mul_ps(dz, dz));
            }
            int candidates = _mm_movemask_ps(_mm_cmpnge_ps(s, _mm_set1_ps(squared_radius_)));
            if (candidates == 0) continue;
            alignas(16) float d[4];
            _mm_store_ps(d, s);
            for (int lane = 0; candidates != 0; ++lane, candidates >>= 1)
                if (candidates & 1) offer(index[lane], d[lane]);
        }
        for (; index != end; ++index) offer(*index, distance_squared(query, points_[*index]));
    }
#endif

    const P& query_;
    const P* const points_;
    const float factor_;
    candidate_list<P> candidates_;
    float squared_radius_;
    // Counts every leaf scanned; 64 bits so that no budget is ever passed by a wrap.
    std::uint64_t leaf_count_ = 0;
    node_queue<P> queue_;
};

}  // namespace detail

template <class Tree>
void nclosest::search_approx(const Tree& tree, const typename Tree::point_type& query, const options& settings,
                             neighborhood<typename Tree::point_type>& result) {
    using P = typename Tree::point_type;
    const std::uint64_t n = settings.n;

    // Small lists live on the stack; larger ones get exactly n records from the heap.
    // The length check comes first, so a hopeless n fails before anything is read.
    std::vector<neighbor<P>> heap_records;
    if (n > heap_records.max_size()) throw std::length_error("vector<T> too long");
    neighbor<P> inline_records[detail::inline_candidates];
    neighbor<P>* records = inline_records;
    if (n > detail::inline_candidates) {
        heap_records.resize(static_cast<std::size_t>(n));
        records = heap_records.data();
    }

    detail::approx_search<P> search(query, tree.points.data(), settings, records);
    search.run(tree.root().position, settings.max_leaves);

    const detail::candidate_list<P>& found = search.candidates();
    for (std::uint64_t k = 0; k < found.count; ++k) detail::append_record(result, found.records[k]);
}

}  // namespace Queries
}  // namespace Quorix

#endif
