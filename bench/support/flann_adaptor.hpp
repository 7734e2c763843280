// FLANN (1.9.x from Debian) over the same point clouds the Quorix trees are built from:
// its single kd-tree (exact k-nearest, radius and eps-approximate search) and its
// randomized kd-forest (approximate search bounded by `checks`).
//
//     const auto& peer = quorix_bench::cached_flann_single(quorix_bench::uniform_3d(), 10);
//     flann::KNNSimpleResultSet<float> set(8);
//     peer.index->findNeighbors(set, coordinates_of(query), flann::SearchParams(-1, 0.0f, false));
//
// Distances are squared (L2_Simple sums the squares in coordinate order, in float), so
// they match Quorix's bit for bit. FLANN reads its points as rows of a matrix: four-float
// points are read in place with a 16-byte stride, N-D points are copied into one block.
// Both indices copy the rows they were given into their own block when built
// (reorder = true for the single tree).
#ifndef QUORIX_BENCH_SUPPORT_FLANN_ADAPTOR_HPP
#define QUORIX_BENCH_SUPPORT_FLANN_ADAPTOR_HPP

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <flann/flann.hpp>

#include <quorix/quorix.hpp>

namespace quorix_bench {

using flann_distance = flann::L2_Simple<float>;

// Whether `row`, one of FLANN's on `threads` threads, would answer on one: FLANN shares
// a matrix of queries out through OpenMP, which a program may be built without
// (QUORIX_BENCH_FLANN_THREADS says it was not).
inline bool flann_row_lacks_threads(const std::string& row, std::size_t threads) {
#ifdef QUORIX_BENCH_FLANN_THREADS
    (void)row;
    (void)threads;
    return false;
#else
    return threads > 1 && row.find("/flann") != std::string::npos;
#endif
}

// The rows FLANN reads: a view of the points where they lie contiguously with a fixed
// stride, a copy otherwise.
template <class P>
struct flann_rows {
    std::vector<float> copy;
    flann::Matrix<float> matrix;

    explicit flann_rows(const std::vector<P>& points) {
        using traits = Quorix::detail::point_traits<P>;
        const std::size_t dimension = points.empty() ? 0 : traits::dimension(points.front());
        if constexpr (traits::fixed_dimension) {
            matrix = flann::Matrix<float>(const_cast<float*>(traits::coordinates(points.front())), points.size(),
                                          dimension, sizeof(P));
        } else {
            copy.reserve(points.size() * dimension);
            for (const P& p : points)
                copy.insert(copy.end(), traits::coordinates(p), traits::coordinates(p) + dimension);
            matrix = flann::Matrix<float>(copy.data(), points.size(), dimension);
        }
    }
};

template <class P>
const float* coordinates_of(const P& p) {
    return Quorix::detail::point_traits<P>::coordinates(p);
}

// A built index and the rows it was built from, kept together.
template <class P, class Index>
struct flann_tree {
    flann_rows<P> rows;
    std::unique_ptr<Index> index;

    flann_tree(const std::vector<P>& points, const flann::IndexParams& params) : rows(points) {
        flann::seed_random(20240603);  // the forest's random splits
        index.reset(new Index(rows.matrix, params, flann_distance()));
        index->buildIndex();
    }
    // Bytes of FLANN's node pool and index permutation, without its copy of the rows.
    std::size_t index_bytes() const { return static_cast<std::size_t>(index->usedMemory()); }
};

template <class P>
using flann_single = flann_tree<P, flann::KDTreeSingleIndex<flann_distance>>;
template <class P>
using flann_forest = flann_tree<P, flann::KDTreeIndex<flann_distance>>;

// FLANN's single kd-tree over `points` with the given leaf size, built once per process.
template <class P>
const flann_single<P>& cached_flann_single(const std::vector<P>& points, std::size_t leaf_size = 10) {
    static std::map<std::pair<const std::vector<P>*, std::size_t>, std::unique_ptr<flann_single<P>>> cache;
    auto& slot = cache[std::make_pair(&points, leaf_size)];
    if (!slot) slot.reset(new flann_single<P>(points, flann::KDTreeSingleIndexParams(static_cast<int>(leaf_size))));
    return *slot;
}

// FLANN's randomized kd-forest of `trees` trees over `points`, built once per process.
template <class P>
const flann_forest<P>& cached_flann_forest(const std::vector<P>& points, int trees = 4) {
    static std::map<std::pair<const std::vector<P>*, int>, std::unique_ptr<flann_forest<P>>> cache;
    auto& slot = cache[std::make_pair(&points, trees)];
    if (!slot) slot.reset(new flann_forest<P>(points, flann::KDTreeIndexParams(trees)));
    return *slot;
}

}  // namespace quorix_bench

#endif
