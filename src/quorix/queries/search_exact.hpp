// Exact k-nearest search (Friedman, Bentley and Finkel 1977): depth-first
// branch-and-bound on an explicit stack, near child first, far children tested against
// the search radius when they are popped, so that the radius known by then is used.
#ifndef QUORIX_SRC_SEARCH_EXACT_HPP
#define QUORIX_SRC_SEARCH_EXACT_HPP

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORIX_SEARCH_EXACT_SSE2 1
#endif

#include <quorix/kd_tree.hpp>
#include <quorix/queries/nclosest.hpp>

#include "detail/append_record.hpp"
#include "detail/point_access.hpp"
#include "detail/prefetch.hpp"

namespace Quorix {
namespace Queries {
namespace detail {

// This call's records, kept sorted behind what the neighborhood held before it.
template <class P>
class nearest_records {
public:
    nearest_records(neighborhood<P>& result, std::uint64_t n, float r2)
        : result_(result), first_(result.size()), n_(n), r2_(r2) {}

    float squared_radius() const noexcept { return r2_; }

    // Offers point i at squared distance s. Ties go behind the records already
    // there, and a full result drops its last record and shrinks the radius to the
    // n-th squared distance.
    void offer(std::uint64_t i, float s, const P* point) {
        if (s >= r2_) return;
        const neighbor<P> record{i, s, point};
        if (count_ < n_) {
            append_record(result_, record);
            ++count_;
            std::size_t j = result_.size() - 1;
            while (j > first_ && result_[j - 1].squared_distance > s) {
                result_[j] = result_[j - 1];
                --j;
            }
            result_[j] = record;
        } else {
            // The same as appending and dropping the (n+1)-th, without the growth.
            std::size_t j = result_.size() - 1;
            if (result_[j].squared_distance > s) {
                while (j > first_ && result_[j - 1].squared_distance > s) {
                    result_[j] = result_[j - 1];
                    --j;
                }
                result_[j] = record;
            }
            r2_ = result_.back().squared_distance;
        }
    }

private:
    neighborhood<P>& result_;
    const std::size_t first_;
    const std::uint64_t n_;
    std::uint64_t count_ = 0;
    float r2_;
};

// The search waits mostly on memory: a far child's box is read only when it is popped,
// a leaf's points lie anywhere in the cloud. Asking for those lines early lets the
// loads overlap with the work in between; no result depends on it.
// Every line of a node (links, box and index list), for a node spanning up to three.
template <class P>
inline void prefetch_node_lines(const KdTreeNode<P>* node) noexcept {
    const char* const first = reinterpret_cast<const char*>(node);
    prefetch_line(first);
    prefetch_line(first + sizeof(KdTreeNode<P>) / 2);
    prefetch_line(first + sizeof(KdTreeNode<P>) - 1);
}

template <class P>
inline void prefetch_points(const std::uint64_t* index, const std::uint64_t* end, const P* points) noexcept {
    for (; index != end; ++index) prefetch_line(points + *index);
}

// Offers every point of a leaf, in index order.
template <class P>
inline void scan_leaf(const std::uint64_t* index, const std::uint64_t* end, const P* points, const P& query,
                      nearest_records<P>& records) {
    for (; index != end; ++index) records.offer(*index, distance_squared(query, points[*index]), points + *index);
}

#ifdef QUORIX_SEARCH_EXACT_SSE2
// Four points at a time: the same single-precision terms in the same order as
// distance_squared, one lane per point, so every squared distance is bit for bit the
// kernel's. A group whose points all lie at or beyond the radius is skipped with one
// test; the radius only shrinks, so no point of it could have been kept. The others
// are offered one by one in index order against the radius current at that moment.
template <std::size_t N>
inline void scan_leaf(const std::uint64_t* index, const std::uint64_t* end, const vector4f<N>* points,
                      const vector4f<N>& query, nearest_records<vector4f<N>>& records) {
    const __m128 qx = _mm_set1_ps(query[0]);
    const __m128 qy = _mm_set1_ps(query[1]);
    const __m128 qz = _mm_set1_ps(N == 3 ? query[2] : 0.0f);
    for (; end - index >= 4; index += 4) {
        const __m128 p0 = _mm_loadu_ps(points[index[0]].data);
        const __m128 p1 = _mm_loadu_ps(points[index[1]].data);
        const __m128 p2 = _mm_loadu_ps(points[index[2]].data);
        const __m128 p3 = _mm_loadu_ps(points[index[3]].data);
        const __m128 xy01 = _mm_unpacklo_ps(p0, p1);  // x0 x1 y0 y1
        const __m128 xy23 = _mm_unpacklo_ps(p2, p3);  // x2 x3 y2 y3
        const __m128 dx = _mm_sub_ps(qx, _mm_movelh_ps(xy01, xy23));
        const __m128 dy = _mm_sub_ps(qy, _mm_movehl_ps(xy23, xy01));
        __m128 s = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
        if (N == 3) {
            const __m128 zw01 = _mm_unpackhi_ps(p0, p1);  // z0 z1 w0 w1
            const __m128 zw23 = _mm_unpackhi_ps(p2, p3);
            const __m128 dz = _mm_sub_ps(qz, _mm_movelh_ps(zw01, zw23));
            s = _mm_add_ps(s, _mm_mul_ps(dz, dz));
        }
        // Lanes not at or beyond the radius (NaN included, as in the scalar test).
        int candidates = _mm_movemask_ps(_mm_cmpnge_ps(s, _mm_set1_ps(records.squared_radius())));
        if (candidates == 0) continue;
        alignas(16) float d[4];
        _mm_store_ps(d, s);
        for (int lane = 0; candidates != 0; ++lane, candidates >>= 1)
            if (candidates & 1) records.offer(index[lane], d[lane], points + index[lane]);
    }
    for (; index != end; ++index) records.offer(*index, distance_squared(query, points[*index]), points + *index);
}
#endif

}  // namespace detail

template <class Tree>
void nclosest::search_exact(const Tree& tree, const typename Tree::point_type& query, const options& settings,
                            neighborhood<typename Tree::point_type>& result,
                            TraversalStack<typename Tree::point_type>& stack) {
    using P = typename Tree::point_type;
    using Node = KdTreeNode<P>;
    using Entry = TraversalEntry<P>;

    const std::uint64_t n = settings.n;
    if (n == 0) {
        // Nothing can be kept, so no node needs a visit; the stack is still emptied.
        stack.push(Entry(tree.root(), true));
        while (!stack.empty()) stack.pop();
        return;
    }

    // The query is read in place: the search sphere's centre would be an exact copy.
    detail::nearest_records<P> records(result, n, settings.max_distance * settings.max_distance);
    const P* const points = tree.points.data();

    // The root and every near child are taken at once, without a box test, instead of
    // being pushed and popped straight away: the same walk with fewer stack steps.
    const Node* node = tree.root().position;
    for (;;) {
        while (node->first_child) {
            const bool first_is_near = node->split_value >= detail::coordinate(query, node->split_dimension);
            const Node* const far = first_is_near ? node->second_child : node->first_child;
            detail::prefetch_node_lines(far);
            stack.push(Entry(far, false));
            node = first_is_near ? node->first_child : node->second_child;
        }
        const std::uint64_t* index = node->indices.data();
        const std::uint64_t* const end = index + node->indices.size();
        detail::prefetch_points(index, end, points);
        detail::scan_leaf(index, end, points, query, records);

        // The next entry whose node is still in reach.
        for (;;) {
            if (stack.empty()) return;
            const Entry entry = stack.top();
            stack.pop();
            node = entry.first.position;
            if (entry.second || !detail::box_beyond(node->box, query, records.squared_radius())) break;
        }
    }
}

}  // namespace Queries
}  // namespace Quorix

#endif
