// A brute-force k-nearest scan measuring four points per SSE2 step: the points are
// copied into blocks of four, coordinate by coordinate (block b holds coordinate j of
// points 4b..4b+3 side by side), and each lane sums its own point's squared coordinate
// differences in coordinate order, one term at a time. So every distance has the bits
// of the scalar sum the trees form; only the points are measured side by side.
//
//     const quorix_bench::vector_scan<Quorix::vectorNf> scan(points);
//     scan.search(query, 8, found);   // found.distances ascending, found.indices beside
//
// The last block is padded with infinite coordinates, whose distance is never below
// the k-th best.
//
// vector_scan_avx2 is the same scan measuring eight points per AVX2 step (blocks of
// eight, no fused multiply-adds, so the same bits again). Its search is compiled for
// AVX2 alone (a target attribute, no -mavx2 for the program): call it only where
// vector_scan_avx2::available() says the processor has AVX2.
#ifndef QUORIX_BENCH_SUPPORT_VECTOR_SCAN_HPP
#define QUORIX_BENCH_SUPPORT_VECTOR_SCAN_HPP

#include <emmintrin.h>
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QUORIX_BENCH_AVX2_SCAN 1
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <quorix/quorix.hpp>

namespace quorix_bench {

struct scan_result {
    std::vector<float> distances;        // ascending, at most k
    std::vector<std::uint64_t> indices;  // beside distances
};

// Keeps the k smallest, ascending; a later point equal to a kept one goes after it.
inline void insert_best(scan_result& found, std::size_t k, float d, std::uint64_t index) {
    if (!(d < found.distances[k - 1])) return;
    std::size_t i = k - 1;
    for (; i > 0 && found.distances[i - 1] > d; --i) {
        found.distances[i] = found.distances[i - 1];
        found.indices[i] = found.indices[i - 1];
    }
    found.distances[i] = d;
    found.indices[i] = index;
}

template <class P>
class vector_scan {
public:
    explicit vector_scan(const std::vector<P>& points)
        : count_(points.size()), dimension_(points.empty() ? 0 : traits::dimension(points.front())) {
        const std::size_t blocks = (count_ + 3) / 4;
        blocks_.assign(blocks * dimension_ * 4, std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < count_; ++i) {
            const float* c = traits::coordinates(points[i]);
            for (std::size_t j = 0; j < dimension_; ++j) blocks_[((i / 4) * dimension_ + j) * 4 + i % 4] = c[j];
        }
    }

    void search(const P& query, std::size_t k, scan_result& found) const {
        found.distances.assign(k, std::numeric_limits<float>::infinity());
        found.indices.assign(k, count_);
        if (k == 0) return;
        const float* q = traits::coordinates(query);
        const float* block = blocks_.data();
        float sums[4];
        for (std::size_t first = 0; first < count_; first += 4, block += dimension_ * 4) {
            __m128 sum = _mm_setzero_ps();
            for (std::size_t j = 0; j < dimension_; ++j) {
                const __m128 d = _mm_sub_ps(_mm_loadu_ps(block + j * 4), _mm_set1_ps(q[j]));
                sum = _mm_add_ps(sum, _mm_mul_ps(d, d));
            }
            if (_mm_movemask_ps(_mm_cmplt_ps(sum, _mm_set1_ps(found.distances.back()))) == 0) continue;
            _mm_storeu_ps(sums, sum);
            for (std::size_t lane = 0; lane < 4; ++lane) insert_best(found, k, sums[lane], first + lane);
        }
        found.distances.resize(std::min(k, count_));
        found.indices.resize(std::min(k, count_));
    }

private:
    using traits = Quorix::detail::point_traits<P>;

    std::size_t count_;
    std::size_t dimension_;
    std::vector<float> blocks_;
};

#ifdef QUORIX_BENCH_AVX2_SCAN
template <class P>
class vector_scan_avx2 {
public:
    static bool available() { return __builtin_cpu_supports("avx2"); }

    explicit vector_scan_avx2(const std::vector<P>& points)
        : count_(points.size()), dimension_(points.empty() ? 0 : traits::dimension(points.front())) {
        const std::size_t blocks = (count_ + 7) / 8;
        blocks_.assign(blocks * dimension_ * 8, std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < count_; ++i) {
            const float* c = traits::coordinates(points[i]);
            for (std::size_t j = 0; j < dimension_; ++j) blocks_[((i / 8) * dimension_ + j) * 8 + i % 8] = c[j];
        }
    }

    __attribute__((target("avx2"))) void search(const P& query, std::size_t k, scan_result& found) const {
        found.distances.assign(k, std::numeric_limits<float>::infinity());
        found.indices.assign(k, count_);
        if (k == 0) return;
        const float* q = traits::coordinates(query);
        const float* block = blocks_.data();
        float sums[8];
        for (std::size_t first = 0; first < count_; first += 8, block += dimension_ * 8) {
            __m256 sum = _mm256_setzero_ps();
            for (std::size_t j = 0; j < dimension_; ++j) {
                const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(block + j * 8), _mm256_set1_ps(q[j]));
                sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
            }
            const __m256 bound = _mm256_set1_ps(found.distances.back());
            if (_mm256_movemask_ps(_mm256_cmp_ps(sum, bound, _CMP_LT_OQ)) == 0) continue;
            _mm256_storeu_ps(sums, sum);
            for (std::size_t lane = 0; lane < 8; ++lane) insert_best(found, k, sums[lane], first + lane);
        }
        found.distances.resize(std::min(k, count_));
        found.indices.resize(std::min(k, count_));
    }

private:
    using traits = Quorix::detail::point_traits<P>;

    std::size_t count_;
    std::size_t dimension_;
    std::vector<float> blocks_;
};
#endif

}  // namespace quorix_bench

#endif
