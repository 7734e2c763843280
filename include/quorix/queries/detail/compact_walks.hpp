// The batches' walks over a compact tree, compiled for each lane width
// (vector_lanes.hpp): walks_default holds the SSE2 form (four lanes; one lane where
// SSE2 is missing), walks_avx2 the AVX2 form (eight lanes) where the compiler can
// target it. The walks themselves are written once, in compact_walks_body.hpp, which
// is included into both namespaces; everything it uses is included here first, so
// that only the walks are compiled for AVX2.
#ifndef QUORIX_QUERIES_DETAIL_COMPACT_WALKS_HPP
#define QUORIX_QUERIES_DETAIL_COMPACT_WALKS_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <quorix/detail/compact_layout.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/kernels.hpp>
#include <quorix/queries/detail/k_best.hpp>
#include <quorix/queries/detail/k_best_heap.hpp>
#include <quorix/queries/detail/k_best_list.hpp>
#include <quorix/queries/detail/node_queue.hpp>
#include <quorix/queries/detail/prefetch.hpp>
#include <quorix/queries/detail/ranked_records.hpp>
#include <quorix/queries/detail/record_storage.hpp>
#include <quorix/queries/detail/simd.hpp>
#include <quorix/queries/detail/vector_lanes.hpp>
#include <quorix/queries/nclosest.hpp>
#include <tessary/solids/sphere.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

using Quorix::detail::box_distance_sum;
using Quorix::detail::box_sum;
using Quorix::detail::box_sum_bounded;
using Quorix::detail::clamp_to;
using Quorix::detail::farthest_of;
using Quorix::detail::lower_first_flag;
using Quorix::detail::squared_difference;

// Whether a sink takes a whole group of lanes at once (nearest_one does).
template <class Sink, class = void>
struct offers_groups : std::false_type {};
template <class Sink>
struct offers_groups<Sink, std::void_t<decltype(Sink::offers_groups)>> : std::bool_constant<Sink::offers_groups> {};

// The lowest set bit of a non-zero mask, the highest, and how many bits a mask has set.
inline std::size_t lowest_bit(std::uint64_t mask) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<std::size_t>(__builtin_ctzll(mask));
#else
    std::size_t bit = 0;
    while ((mask & 1u) == 0) mask >>= 1, ++bit;
    return bit;
#endif
}
inline std::size_t highest_bit(std::uint64_t mask) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return 63 - static_cast<std::size_t>(__builtin_clzll(mask));
#else
    std::size_t bit = 63;
    while ((mask >> bit) == 0) --bit;
    return bit;
#endif
}
inline std::size_t set_bits(std::uint64_t mask) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<std::size_t>(__builtin_popcountll(mask));
#else
    std::size_t bits = 0;
    for (; mask != 0; mask &= mask - 1) ++bits;
    return bits;
#endif
}

// A subtree a walk has postponed: its link, and what deciding on it later needs: for
// the exact walk, where its box is (2 x its parent + which child it is); for the
// sphere walk, 1 when its box meets the sphere only partly.
template <class Index>
struct pending_subtree {
    Index link;
    Index box;
    // The exact walk's first look: the split coordinate of its parent, and the child's
    // box there.
    std::uint32_t dimension;
    float lower;
    float upper;
};

// The far children the exact walk pushes on its way from the root to one leaf, in push
// order. Every query that descends to that leaf pushes exactly these (its split
// comparisons all come out the same, which is what sends it to that leaf), so a batch
// answering its queries leaf by leaf descends once per leaf and replays the path.
//
// For 2-D and 3-D paths of at most 64 entries (`by_column`), the entries' faces on
// their split coordinates are also kept by column, with the entries split on each
// coordinate as a mask (bit j for entry j), so that a walk can give every entry its
// first look at once (exact_walk).
template <class Index>
struct descent_path {
    static constexpr std::size_t no_leaf = static_cast<std::size_t>(-1);
    static constexpr std::size_t most_by_column = 64;
    explicit descent_path(std::size_t depth = 0)
        : entries(depth + 1), lower(most_by_column + 8), upper(most_by_column + 8) {}
    std::size_t leaf = no_leaf;  // the leaf's rank
    Index leaf_link = 0;
    std::vector<pending_subtree<Index>> entries;
    std::size_t size = 0;
    bool by_column = false;
    std::vector<float> lower, upper;      // entry j's faces, room for 8 floats past the last
    std::uint64_t on_coordinate[3] = {};  // the entries split on each coordinate
};

// The children the approximate walk passes over on its first descent to one leaf, in
// descent order: the link of each and its box in the parent. A leaf fixes the nodes
// above it and the way taken at each; where every one of them is lower-first, the
// approximate descent of a finite query takes the exact descent's way at each (it
// enters the second child exactly when the query lies above the split), so every
// finite query that descends to that leaf passes over these same children. A batch
// answering its queries leaf by leaf then walks down once per leaf and only measures
// each query's distances to the recorded boxes.
template <class Index>
struct approx_path {
    static constexpr std::size_t no_leaf = static_cast<std::size_t>(-1);
    std::size_t leaf = no_leaf;  // the leaf's rank
    bool shared = false;         // every node above the leaf is lower-first
    Index leaf_link = 0;
    std::vector<Index> links;
    std::vector<const float*> boxes;
    std::size_t size = 0;
};

// One thread's working storage for a k-nearest batch, made once: a walk allocates
// nothing. The records: n of them (or as many as the tree has positions, when fewer,
// since no search keeps more records than it has offers), ranked ones for a heap.
template <class Form>
struct nearest_scratch {
    using Index = typename Form::index_type;
    nearest_scratch(const Form& form, std::uint64_t n) : stack(form.depth + 1), path(form.depth) {
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, form.point_count));
        if (n < k_best_heap_from)
            records.resize(room);
        else
            ranked_records.resize(room);
        first_path.links.resize(form.depth + 1);
        first_path.boxes.resize(form.depth + 1);
        passed.resize(form.depth + 1);
        open_boxes.resize(open_boxes_most);
    }
    std::vector<position_record<Index>> records;
    std::vector<ranked_position_record<Index>> ranked_records;
    std::vector<pending_subtree<typename Form::index_type>> stack;
    node_queue<typename Form::index_type> queue;
    descent_path<typename Form::index_type> path;
    approx_path<typename Form::index_type> first_path;
    // The children the approximate walk's first descent passes over, and the boxes it
    // may still enter, nearest last (approx_walk_distinct).
    std::vector<queue_entry<typename Form::index_type>> passed;
    static constexpr std::size_t open_boxes_most = 64;
    std::vector<queue_entry<typename Form::index_type>> open_boxes;
};

namespace walks_default {

#ifdef QUORIX_SSE2
struct lanes {
    static constexpr std::size_t width = 4;
    using vec = __m128;
    static vec load(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void store(float* p, vec v) noexcept { _mm_storeu_ps(p, v); }
    static vec broadcast(float x) noexcept { return _mm_set1_ps(x); }
    static vec zero() noexcept { return _mm_setzero_ps(); }
    static vec add(vec a, vec b) noexcept { return _mm_add_ps(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm_sub_ps(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm_mul_ps(a, b); }
    static vec min(vec a, vec b) noexcept { return _mm_min_ps(a, b); }
    static vec max(vec a, vec b) noexcept { return _mm_max_ps(a, b); }
    // Masks, bit j for lane j.
    static unsigned below_or_unordered(vec s, vec b) noexcept {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnge_ps(s, b)));
    }
    static unsigned not_above(vec s, vec b) noexcept {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpngt_ps(s, b)));
    }
    static unsigned above(vec s, vec b) noexcept { return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(s, b))); }
    static unsigned below(vec s, vec b) noexcept { return static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(s, b))); }
    static unsigned equal(vec s, vec b) noexcept { return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(s, b))); }
    static unsigned unordered(vec s) noexcept { return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpunord_ps(s, s))); }
    // The lanes below `count`.
    static unsigned first(std::size_t count) noexcept { return count >= width ? 15u : (1u << count) - 1; }
    static std::size_t count(unsigned mask) noexcept {
        static constexpr unsigned char bits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
        return bits[mask & 15];
    }
    // s in the lanes below `count` where s is not at or beyond b, infinity elsewhere.
    static vec candidate_or_infinity(vec s, vec b, std::size_t count) noexcept {
        const __m128 in_leaf =
            _mm_cmplt_ps(_mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f), _mm_set1_ps(static_cast<float>(count)));
        const __m128 keep = _mm_and_ps(_mm_cmpnge_ps(s, b), in_leaf);
        return _mm_or_ps(_mm_and_ps(keep, s), _mm_andnot_ps(keep, _mm_set1_ps(std::numeric_limits<float>::infinity())));
    }
    static float largest(vec v) noexcept {
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(v);
    }
    static float smallest(vec v) noexcept {
        v = _mm_min_ps(v, _mm_movehl_ps(v, v));
        v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(v);
    }
    // s in the lanes of `mask`, infinity elsewhere.
    static vec kept_or_infinity(vec s, unsigned mask) noexcept {
        const __m128 keep = _mm_castsi128_ps(_mm_cmpgt_epi32(
            _mm_and_si128(_mm_set1_epi32(static_cast<int>(mask)), _mm_setr_epi32(1, 2, 4, 8)), _mm_setzero_si128()));
        return _mm_or_ps(_mm_and_ps(keep, s), _mm_andnot_ps(keep, _mm_set1_ps(std::numeric_limits<float>::infinity())));
    }
    // The smallest of the lanes in `mask` (none NaN, at least one).
    static float smallest_of(vec s, unsigned mask) noexcept {
        __m128 v = kept_or_infinity(s, mask);
        v = _mm_min_ps(v, _mm_movehl_ps(v, v));
        v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(v);
    }
    // The first lane of `mask` that holds x.
    static std::size_t first_equal(vec s, float x, unsigned mask) noexcept {
        const unsigned equal = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(s, _mm_set1_ps(x)))) & mask;
        return lowest_bit(equal);
    }
    // rank + 1 in the lanes whose (distance, place) comes after (d, p), rank elsewhere.
    static vec count_if_after(vec rank, vec distance, vec place, float d, float p) noexcept {
        const __m128 x = _mm_set1_ps(d);
        const __m128 after = _mm_or_ps(_mm_cmplt_ps(x, distance),
                                       _mm_and_ps(_mm_cmpeq_ps(x, distance), _mm_cmplt_ps(_mm_set1_ps(p), place)));
        return _mm_add_ps(rank, _mm_and_ps(after, _mm_set1_ps(1.0f)));
    }
};
#else
struct lanes {
    static constexpr std::size_t width = 1;
    using vec = float;
    static vec load(const float* p) noexcept { return *p; }
    static void store(float* p, vec v) noexcept { *p = v; }
    static vec broadcast(float x) noexcept { return x; }
    static vec zero() noexcept { return 0.0f; }
    static vec add(vec a, vec b) noexcept { return a + b; }
    static vec sub(vec a, vec b) noexcept { return a - b; }
    static vec mul(vec a, vec b) noexcept { return a * b; }
    static vec min(vec a, vec b) noexcept { return b < a ? b : a; }
    static vec max(vec a, vec b) noexcept { return b > a ? b : a; }
    static unsigned below_or_unordered(vec s, vec b) noexcept { return !(s >= b) ? 1u : 0u; }
    static unsigned not_above(vec s, vec b) noexcept { return !(s > b) ? 1u : 0u; }
    static unsigned above(vec s, vec b) noexcept { return s > b ? 1u : 0u; }
    static unsigned below(vec s, vec b) noexcept { return s < b ? 1u : 0u; }
    static unsigned equal(vec s, vec b) noexcept { return s == b ? 1u : 0u; }
    static unsigned unordered(vec s) noexcept { return s != s ? 1u : 0u; }
    static unsigned first(std::size_t count) noexcept { return count >= 1 ? 1u : 0u; }
    static std::size_t count(unsigned mask) noexcept { return mask & 1u; }
    static vec candidate_or_infinity(vec s, vec b, std::size_t count) noexcept {
        return count >= 1 && !(s >= b) ? s : std::numeric_limits<float>::infinity();
    }
    static float largest(vec v) noexcept { return v; }
    static float smallest(vec v) noexcept { return v; }
    static vec kept_or_infinity(vec s, unsigned mask) noexcept {
        return (mask & 1u) != 0 ? s : std::numeric_limits<float>::infinity();
    }
    static float smallest_of(vec s, unsigned) noexcept { return s; }
    static std::size_t first_equal(vec, float, unsigned) noexcept { return 0; }
    static vec count_if_after(vec rank, vec distance, vec place, float d, float p) noexcept {
        return d < distance || (d == distance && p < place) ? rank + 1.0f : rank;
    }
};
#endif

#include <quorix/queries/detail/compact_walks_body.hpp>

}  // namespace walks_default

#ifdef QUORIX_AVX2_LANES
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace walks_avx2 {

struct lanes {
    static constexpr std::size_t width = 8;
    using vec = __m256;
    static vec load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void store(float* p, vec v) noexcept { _mm256_storeu_ps(p, v); }
    static vec broadcast(float x) noexcept { return _mm256_set1_ps(x); }
    static vec zero() noexcept { return _mm256_setzero_ps(); }
    static vec add(vec a, vec b) noexcept { return _mm256_add_ps(a, b); }
    static vec sub(vec a, vec b) noexcept { return _mm256_sub_ps(a, b); }
    static vec mul(vec a, vec b) noexcept { return _mm256_mul_ps(a, b); }
    static vec min(vec a, vec b) noexcept { return _mm256_min_ps(a, b); }
    static vec max(vec a, vec b) noexcept { return _mm256_max_ps(a, b); }
    static unsigned below_or_unordered(vec s, vec b) noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(s, b, _CMP_NGE_UQ)));
    }
    static unsigned not_above(vec s, vec b) noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(s, b, _CMP_NGT_UQ)));
    }
    static unsigned above(vec s, vec b) noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(s, b, _CMP_GT_OQ)));
    }
    static unsigned below(vec s, vec b) noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(s, b, _CMP_LT_OQ)));
    }
    static unsigned equal(vec s, vec b) noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(s, b, _CMP_EQ_OQ)));
    }
    static unsigned unordered(vec s) noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(s, s, _CMP_UNORD_Q)));
    }
    static unsigned first(std::size_t count) noexcept { return count >= width ? 255u : (1u << count) - 1; }
    static std::size_t count(unsigned mask) noexcept { return static_cast<std::size_t>(__builtin_popcount(mask)); }
    static vec candidate_or_infinity(vec s, vec b, std::size_t count) noexcept {
        const __m256 in_leaf = _mm256_cmp_ps(_mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f),
                                             _mm256_set1_ps(static_cast<float>(count)), _CMP_LT_OQ);
        const __m256 keep = _mm256_and_ps(_mm256_cmp_ps(s, b, _CMP_NGE_UQ), in_leaf);
        return _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::infinity()), s, keep);
    }
    static float largest(vec v) noexcept {
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(m);
    }
    static float smallest(vec v) noexcept {
        __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_min_ps(m, _mm_movehl_ps(m, m));
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(m);
    }
    static vec kept_or_infinity(vec s, unsigned mask) noexcept {
        const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256 keep = _mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask)), bits), bits));
        return _mm256_blendv_ps(_mm256_set1_ps(std::numeric_limits<float>::infinity()), s, keep);
    }
    static float smallest_of(vec s, unsigned mask) noexcept {
        const __m256 v = kept_or_infinity(s, mask);
        __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_min_ps(m, _mm_movehl_ps(m, m));
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)));
        return _mm_cvtss_f32(m);
    }
    static std::size_t first_equal(vec s, float x, unsigned mask) noexcept {
        const unsigned equal =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(s, _mm256_set1_ps(x), _CMP_EQ_OQ))) & mask;
        return lowest_bit(equal);
    }
    static vec count_if_after(vec rank, vec distance, vec place, float d, float p) noexcept {
        const __m256 x = _mm256_set1_ps(d);
        const __m256 after = _mm256_or_ps(
            _mm256_cmp_ps(x, distance, _CMP_LT_OQ),
            _mm256_and_ps(_mm256_cmp_ps(x, distance, _CMP_EQ_OQ), _mm256_cmp_ps(_mm256_set1_ps(p), place, _CMP_LT_OQ)));
        return _mm256_add_ps(rank, _mm256_and_ps(after, _mm256_set1_ps(1.0f)));
    }
};

#include <quorix/queries/detail/compact_walks_body.hpp>

}  // namespace walks_avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// The depth-first rank of the leaf a point descends to, going to the first child when
// split_value >= point[split coordinate], as the exact search enters its near child.
//
// It remembers the last descent: the split it met at each level and the way it went.
// Points that follow one another in a scan mostly descend as the one before them did,
// and comparing a point with the remembered splits, side by side in one small array,
// spares the chain of dependent node loads down from the root; from the first level
// where the point goes the other way, it descends through the nodes. The comparisons
// are the descent's own, so it finds the leaf the descent finds. One per thread.
//
// A batch asks for whole runs of points (find_run), and there the remembered path pays
// less than it seems: how far a point descends as the one before it did, and so how
// long its descent is, changes from point to point, and the processor, mispredicting
// where each comparison loop ends, cannot start one point's descent before the last
// has ended; each descent is a chain of node loads, each waiting on the one before. So
// a run is taken eight points at a time, all from the root, a level at a time for all
// eight: eight chains of loads in flight together, and no branch but the one that ends
// when all eight stand on leaves (a point on its leaf stays there). Only what is left
// over, fewer than eight, goes through the remembered path.
template <class Form>
class leaf_finder {
    using Index = typename Form::index_type;

public:
    explicit leaf_finder(const Form& form) : form_(&form), steps_(form.depth + 1) {}

    std::size_t operator()(const float* c) noexcept {
        std::size_t level = 0;
        while (level < depth_ && (steps_[level].split_value >= c[steps_[level].dimension]) == steps_[level].lower)
            ++level;
        if (level == depth_ && known_) return leaf_;
        Index link = level < depth_ ? steps_[level].node : form_->root;
        while (!Form::is_leaf(link)) {
            const auto& node = form_->inner[link];
            const std::uint32_t dimension = node.split & ~lower_first_flag;
            const bool lower = node.split_value >= c[dimension];
            steps_[level++] = step{node.split_value, dimension, lower, link};
            link = node.child[lower ? 0 : 1];
        }
        depth_ = level;
        leaf_ = static_cast<std::size_t>(Form::index_of(link));
        known_ = true;
        return leaf_;
    }

    // leaf[i] = the leaf of point_at(i) (a const float*), for i in [0, count); Rank is
    // an unsigned type that holds every leaf's rank.
    template <class PointAt, class Rank>
    void find_run(std::size_t count, PointAt&& point_at, Rank* leaf) noexcept {
        std::size_t i = 0;
        // Eight links in eight variables, not an array, so that they stay in registers:
        // an array the optimiser keeps in memory would chain the lanes through its loads
        // and stores.
        for (; i + 8 <= count; i += 8) {
            const float *c0 = point_at(i), *c1 = point_at(i + 1), *c2 = point_at(i + 2), *c3 = point_at(i + 3);
            const float *c4 = point_at(i + 4), *c5 = point_at(i + 5), *c6 = point_at(i + 6), *c7 = point_at(i + 7);
            Index l0 = form_->root, l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0, l6 = l0, l7 = l0;
            while (!Form::is_leaf(l0 & l1 & l2 & l3 & l4 & l5 & l6 & l7)) {
                l0 = step_down(l0, c0);
                l1 = step_down(l1, c1);
                l2 = step_down(l2, c2);
                l3 = step_down(l3, c3);
                l4 = step_down(l4, c4);
                l5 = step_down(l5, c5);
                l6 = step_down(l6, c6);
                l7 = step_down(l7, c7);
            }
            const Index links[8] = {l0, l1, l2, l3, l4, l5, l6, l7};
            for (std::size_t k = 0; k < 8; ++k) leaf[i + k] = static_cast<Rank>(Form::index_of(links[k]));
        }
        for (; i < count; ++i) leaf[i] = static_cast<Rank>((*this)(point_at(i)));
    }

private:
    // The link below `link` on c's way, or `link` itself where it is a leaf, without a
    // branch: a leaf reads node 0 (there is one, since some lane is not on a leaf) and
    // keeps its link.
    Index step_down(Index link, const float* c) const noexcept {
        const Index inner = Index{0} - static_cast<Index>(!Form::is_leaf(link));
        const auto& node = form_->inner[link & inner];
        const Index first = node.child[0], second = node.child[1];
        const bool lower = node.split_value >= c[node.split & ~lower_first_flag];
        const Index next = second ^ ((first ^ second) & (Index{0} - static_cast<Index>(lower)));
        return link ^ ((next ^ link) & inner);
    }

    struct step {
        float split_value;
        std::uint32_t dimension;
        bool lower;  // went to the first child
        Index node;
    };

    const Form* form_;
    std::vector<step> steps_;
    std::size_t depth_ = 0;
    std::size_t leaf_ = 0;
    bool known_ = false;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

// A program may compile the walks once, in a source of its own, instead of in every
// source that makes a batch (they are large: six walks a form, for each lane width):
// define QUORIX_EXTERN_BATCH_WALKS where the batches are used and
// QUORIX_INSTANTIATE_BATCH_WALKS in that one source (this project's own targets do,
// through its quorix_batch_walks library). Without either, everything stays header-only.
// clang-format off (it lays this list out differently on each pass)
#define QUORIX_DETAIL_BATCH_WALK_FORMS(X, lanes)   \
    X(lanes, ::Quorix::vector4f<2>, std::uint32_t) \
    X(lanes, ::Quorix::vector4f<2>, std::uint64_t) \
    X(lanes, ::Quorix::vector4f<3>, std::uint32_t) \
    X(lanes, ::Quorix::vector4f<3>, std::uint64_t) \
    X(lanes, ::Quorix::vectorNf, std::uint32_t)    \
    X(lanes, ::Quorix::vectorNf, std::uint64_t)
// clang-format on
#define QUORIX_DETAIL_BATCH_WALKS(prefix, lanes, P, Index)                                                             \
    prefix template void ::Quorix::Queries::detail::lanes::answer_nearest<::Quorix::detail::compact_form<P, Index>,    \
                                                                          P>(                                          \
        const ::Quorix::detail::compact_form<P, Index>&, const P*, const std::size_t*, const std::size_t*,             \
        std::size_t, std::size_t, const ::Quorix::Queries::nclosest::options&, bool,                                   \
        ::Quorix::Queries::detail::nearest_scratch<::Quorix::detail::compact_form<P, Index>>&, std::uint64_t*, float*, \
        std::uint64_t*);                                                                                               \
    prefix template auto ::Quorix::Queries::detail::lanes::count_spheres<::Quorix::detail::compact_form<P, Index>, P>( \
        const ::Quorix::detail::compact_form<P, Index>&, const ::Tessary::Solids::Sphere<P>*, const std::size_t*,      \
        std::size_t, std::size_t, ::Quorix::Queries::detail::pending_subtree<Index>*, std::uint64_t*,                  \
        std::vector<Index>*)                                                                                           \
        ->std::size_t;                                                                                                 \
    prefix template void ::Quorix::Queries::detail::lanes::answer_spheres<::Quorix::detail::compact_form<P, Index>,    \
                                                                          P>(                                          \
        const ::Quorix::detail::compact_form<P, Index>&, const ::Tessary::Solids::Sphere<P>*, const std::size_t*,      \
        std::size_t, std::size_t, ::Quorix::Queries::detail::pending_subtree<Index>*, std::uint64_t*,                  \
        const std::uint64_t*);
#define QUORIX_DETAIL_EXTERN_BATCH_WALKS(lanes, P, Index) QUORIX_DETAIL_BATCH_WALKS(extern, lanes, P, Index)
#define QUORIX_DETAIL_DEFINE_BATCH_WALKS(lanes, P, Index) QUORIX_DETAIL_BATCH_WALKS(, lanes, P, Index)

#if defined(QUORIX_EXTERN_BATCH_WALKS) && !defined(QUORIX_INSTANTIATE_BATCH_WALKS)
QUORIX_DETAIL_BATCH_WALK_FORMS(QUORIX_DETAIL_EXTERN_BATCH_WALKS, walks_default)
#ifdef QUORIX_AVX2_LANES
QUORIX_DETAIL_BATCH_WALK_FORMS(QUORIX_DETAIL_EXTERN_BATCH_WALKS, walks_avx2)
#endif
#endif

#endif
