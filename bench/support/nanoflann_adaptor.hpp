// nanoflann over the same point vectors the Quorix trees are built from (nanoflann
// 1.4.x from Debian: SearchParams, radiusSearch into std::pair<index, distance>).
//
//     const auto& index = quorix_bench::cached_nanoflann(quorix_bench::uniform_3d(), 10);
//     std::uint32_t ids[8]; float d2[8];
//     index.knnSearch(query.data, 8, ids, d2);
//
// Distances are squared (L2_Simple), summed in coordinate order; the radius of
// radiusSearch is a squared radius too.
#ifndef QUORIX_BENCH_SUPPORT_NANOFLANN_ADAPTOR_HPP
#define QUORIX_BENCH_SUPPORT_NANOFLANN_ADAPTOR_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include <quorix/quorix.hpp>

namespace quorix_bench {

// Reads the first `Dim` floats of each point in place; keeps no copy.
template <class P>
struct nanoflann_cloud {
    const std::vector<P>* points;

    std::size_t kdtree_get_point_count() const { return points->size(); }
    float kdtree_get_pt(std::size_t i, std::size_t k) const {
        return Quorix::detail::point_traits<P>::coordinates((*points)[i])[k];
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;  // let nanoflann compute it
    }
};

// The compile-time dimension nanoflann is given: fixed for four-float points, -1
// (read at run time) for vectorNf.
template <class P>
constexpr int nanoflann_dimension() {
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension)
        return static_cast<int>(P::size());
    else
        return -1;
}

template <class P, int Dim = nanoflann_dimension<P>()>
using nanoflann_index =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, nanoflann_cloud<P>, float>,
                                        nanoflann_cloud<P>, Dim, std::uint32_t>;

// An index and the adaptor it refers to, kept together so the adaptor outlives it.
template <class P>
struct nanoflann_tree {
    nanoflann_cloud<P> cloud;
    std::unique_ptr<nanoflann_index<P>> index;

    nanoflann_tree(const std::vector<P>& points, std::size_t leaf_size) : cloud{&points} {
        const int dimension =
            points.empty() ? 0 : static_cast<int>(Quorix::detail::point_traits<P>::dimension(points.front()));
        index.reset(new nanoflann_index<P>(dimension, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(leaf_size)));
    }
    // Bytes of nanoflann's own structures (node pool and index permutation).
    std::size_t index_bytes() const { return index->usedMemory(*index); }
};

// A nanoflann index over `points` with the given leaf size, built once per process.
template <class P>
const nanoflann_tree<P>& cached_nanoflann(const std::vector<P>& points, std::size_t leaf_size = 10) {
    static std::map<std::pair<const std::vector<P>*, std::size_t>, std::unique_ptr<nanoflann_tree<P>>> cache;
    auto& slot = cache[std::make_pair(&points, leaf_size)];
    if (!slot) slot.reset(new nanoflann_tree<P>(points, leaf_size));
    return *slot;
}

}  // namespace quorix_bench

#endif
