// The builder's working copy of a cloud: one small record per point, reordered in
// place as the ranges of the tree are split, so that partitioning moves contiguous
// records instead of chasing indices into the caller's cloud.
#ifndef QUORIX_DETAIL_BUILD_ITEMS_HPP
#define QUORIX_DETAIL_BUILD_ITEMS_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QUORIX_BUILD_ITEMS_SSE 1
#endif

#include <quorix/bounding_box.hpp>
#include <quorix/detail/parallel_tasks.hpp>
#include <quorix/detail/point_traits.hpp>

namespace Quorix {
namespace detail {

template <class P>
class build_items {
    using traits = point_traits<P>;

    // For fixed-dimension points the coordinates travel with the index: the splits
    // then read them without a second memory access.
    struct fixed_item {
        float c[4];
        std::uint64_t index;
    };

public:
    // For N-D points only the index: their coordinates live on the heap anyway.
    using item = typename std::conditional<traits::fixed_dimension, fixed_item, std::uint64_t>::type;
    using iterator = typename std::vector<item>::iterator;

    // Keeps a reference to `points`, which must outlive the records. Large clouds are
    // copied in stretches on up to `threads` threads.
    explicit build_items(const std::vector<P>& points, std::size_t threads = 1)
        : points_(points), dimension_(points.empty() ? 0 : traits::dimension(points[0])), items_(points.size()) {
        run_parallel_ranges(points.size(), threads, parallel_build_min_points, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) items_[i] = make_item(i);
        });
    }

    std::size_t dimension() const noexcept { return dimension_; }
    std::size_t size() const noexcept { return items_.size(); }
    iterator begin() noexcept { return items_.begin(); }

    // Coordinate k of a record, and of the record at a position.
    float key(const item& it, std::size_t k) const noexcept {
        if constexpr (traits::fixed_dimension)
            return it.c[k];
        else
            return traits::coordinates(points_[static_cast<std::size_t>(it)])[k];
    }
    float key_at(std::size_t position, std::size_t k) const noexcept { return key(items_[position], k); }

    // The caller's index of the point at a position.
    std::uint64_t index_at(std::size_t position) const noexcept {
        if constexpr (traits::fixed_dimension)
            return items_[position].index;
        else
            return items_[position];
    }

    // A box of the cloud's dimension with both corners at the origin.
    BoundingBox<P> empty_box() const {
        BoundingBox<P> box;
        box.lower = traits::make(dimension_);
        box.upper = traits::make(dimension_);
        return box;
    }

    // The tight box of the records at positions [lo, hi), lo < hi.
    BoundingBox<P> box_of(std::size_t lo, std::size_t hi) const {
        BoundingBox<P> box = empty_box();
        float* lower = traits::coordinates(box.lower);
        float* upper = traits::coordinates(box.upper);
#ifdef QUORIX_BUILD_ITEMS_SSE
        if constexpr (traits::fixed_dimension) {
            // All four floats of each record at once; min(v, lower) and max(v, upper)
            // keep the earlier of two equal values, as the scalar loop does.
            __m128 low = _mm_loadu_ps(items_[lo].c);
            __m128 high = low;
            for (std::size_t i = lo + 1; i < hi; ++i) {
                const __m128 v = _mm_loadu_ps(items_[i].c);
                low = _mm_min_ps(v, low);
                high = _mm_max_ps(v, high);
            }
            alignas(16) float l[4], u[4];
            _mm_store_ps(l, low);
            _mm_store_ps(u, high);
            for (std::size_t k = 0; k < dimension_; ++k) {
                lower[k] = l[k];
                upper[k] = u[k];
            }
            return box;
        }
#endif
        for (std::size_t k = 0; k < dimension_; ++k) lower[k] = upper[k] = key(items_[lo], k);
        for (std::size_t i = lo + 1; i < hi; ++i)
            for (std::size_t k = 0; k < dimension_; ++k) {
                const float v = key(items_[i], k);
                lower[k] = std::min(lower[k], v);
                upper[k] = std::max(upper[k], v);
            }
        return box;
    }

private:
    item make_item(std::size_t i) const {
        if constexpr (traits::fixed_dimension) {
            fixed_item it{};
            const float* c = traits::coordinates(points_[i]);
            for (std::size_t k = 0; k < dimension_; ++k) it.c[k] = c[k];
            it.index = i;
            return it;
        } else {
            return static_cast<std::uint64_t>(i);
        }
    }

    const std::vector<P>& points_;
    const std::size_t dimension_;
    std::vector<item> items_;
};

}  // namespace detail
}  // namespace Quorix

#undef QUORIX_BUILD_ITEMS_SSE

#endif
