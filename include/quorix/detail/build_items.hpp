// The builder's working copy of a cloud: one small record per point, reordered in
// place as the ranges of the tree are split, so that partitioning moves contiguous
// records instead of chasing indices into the caller's cloud.
#ifndef QUORIX_DETAIL_BUILD_ITEMS_HPP
#define QUORIX_DETAIL_BUILD_ITEMS_HPP

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#include <xmmintrin.h>
#define QUORIX_BUILD_ITEMS_SSE 1
#endif

#include <quorix/bounding_box.hpp>
#include <quorix/detail/build_input.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/thread_runner.hpp>

namespace Quorix {
namespace detail {

// The record of a four-float point: its coordinates and its index. box_of reads the
// first four floats of a record at once (what follows the coordinates, the index or
// padding, lands in lanes it ignores), so a record must be at least 16 bytes.
template <std::size_t Dimension, class Index>
struct fixed_build_item {
    float c[Dimension];
    Index index;
};

// The build record of a point type: for fixed-dimension points the coordinates
// travel with the index, so the splits read them without a second memory access; for
// N-D points only the index, their coordinates live on the heap anyway.
template <class P, class Index, bool Fixed = point_traits<P>::fixed_dimension>
struct build_item_of {
    using type = fixed_build_item<P::dimension, Index>;
};
template <class P, class Index>
struct build_item_of<P, Index, false> {
    using type = Index;
};

// The narrowest index a record of P may hold: 32 bits, unless that would make a
// four-float record shorter than 16 bytes (2-D), where 64 bits cost nothing more.
template <class P>
using narrow_build_index = typename std::conditional<(sizeof(typename build_item_of<P, std::uint32_t>::type) >= 16 ||
                                                      !point_traits<P>::fixed_dimension),
                                                     std::uint32_t, std::uint64_t>::type;

// Build records of four-float points made by the caller, for build_compact_tree: the
// coordinates are written straight into the records, so that a cloud held in another
// form (a Python array) needs no copy as points before the builder's own copy.
template <class P>
class prepared_records {
public:
    using index_type = narrow_build_index<P>;
    using item = typename build_item_of<P, index_type>::type;

    // Whether `count` records of P can be prepared: four-float points whose indices fit
    // the narrow index. Where not, the cloud is built from points
    // (build_compact_tree(points)).
    static constexpr bool available_for_type() noexcept { return point_traits<P>::fixed_dimension; }
    static constexpr bool available(std::size_t count) noexcept {
        return available_for_type() && (sizeof(index_type) >= sizeof(std::uint64_t) ||
                                        count <= std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1);
    }

    // Room for `count` records, not yet filled (nor cleared: fill writes every one);
    // requires available(count).
    explicit prepared_records(std::size_t count) : records_(count != 0 ? new item[count] : nullptr), size_(count) {
        static_assert(available_for_type(), "only four-float points have records with coordinates");
    }

    std::size_t size() const noexcept { return size_; }

    // Sets every record on up to `threads` threads, in stretches of consecutive points:
    // coordinate(i, k) gives coordinate k of point i, for k below P::dimension (each
    // stretch calls a copy of `coordinate`). Returns whether they are all finite; where
    // not, the records must not be built (the builder names the first point that is
    // not).
    template <class Coordinate>
    bool fill(std::size_t threads, Coordinate&& coordinate) {
        item* const records = records_.get();
        std::atomic<bool> unfit{false};
        run_parallel_ranges(size(), threads, parallel_build_min_points, [&](std::size_t begin, std::size_t end) {
            // A copy of its own, whose state (pointers, strides) the stores below cannot
            // reach, so that it stays in registers.
            const std::decay_t<Coordinate> read = coordinate;
            std::uint32_t exponents = 0;
            for (std::size_t i = begin; i < end; ++i) {
                item& record = records[i];
                for (std::size_t k = 0; k < P::dimension; ++k) {
                    const float value = read(i, k);
                    exponents |= not_finite_bit(value);
                    record.c[k] = value;
                }
                record.index = static_cast<index_type>(i);
            }
            if (exponents != 0) unfit.store(true, std::memory_order_relaxed);
        });
        state_ = unfit.load(std::memory_order_relaxed) ? fill_state::unfit : fill_state::filled;
        return state_ == fill_state::filled;
    }

    // Whether fill set every record, all finite: only such records may be built.
    bool filled() const noexcept { return state_ == fill_state::filled; }

    // Throws std::invalid_argument naming the first point with a coordinate that is not
    // finite, with the message the builder gives for such a point; std::logic_error
    // where fill was not called.
    void refuse_unfilled() const {
        if (state_ == fill_state::empty) throw std::logic_error("build_tree: prepared records never filled");
        const item* const items = records();
        for (std::size_t i = 0; i < size(); ++i)
            for (std::size_t k = 0; k < P::dimension; ++k)
                if (!std::isfinite(items[i].c[k])) throw_non_finite_coordinate(i, k, items[i].c[k]);
    }

    item* records() noexcept { return records_.get(); }
    const item* records() const noexcept { return records_.get(); }

private:
    enum class fill_state { empty, unfit, filled };

    std::unique_ptr<item[]> records_;
    std::size_t size_;
    fill_state state_ = fill_state::empty;
};

// `Index` is the type of a point's index in a record; narrow_build_index<P> serves
// clouds of up to 2^32 points, and keeps the records small (16 bytes for a 3-D point
// instead of 24, 4 for an N-D one instead of 8): the splits then move and read less
// memory, and the array takes fewer fresh pages.
template <class P, class Index = std::uint64_t>
class build_items {
    using traits = point_traits<P>;

public:
    using item = typename build_item_of<P, Index>::type;
    using iterator = item*;

    // Keeps a reference to `points`, which must outlive the records. Large clouds are
    // copied in stretches on up to `threads` threads. The records are left uninitialised
    // until copied: zeroing them first would be one more pass over the whole array.
    // Four-float points are checked as they are copied: throws std::invalid_argument
    // naming the first point with a coordinate that is not finite (build_input.hpp).
    explicit build_items(const std::vector<P>& points, std::size_t threads = 1)
        : points_(&points),
          dimension_(points.empty() ? 0 : traits::dimension(points[0])),
          size_(points.size()),
          owned_(new item[points.size()]),
          items_(owned_.get()) {
        item* items = items_;
        std::atomic<bool> padding_set{false}, unfit{false};
        run_parallel_ranges(size_, threads, parallel_build_min_points, [&](std::size_t begin, std::size_t end) {
            std::uint32_t bits = 0, exponents = 0;
            for (std::size_t i = begin; i < end; ++i) {
                items[i] = make_item(i);
                bits |= padding_bits(i);
                exponents |= unfit_bits(items[i]);
            }
            if (bits != 0) padding_set.store(true, std::memory_order_relaxed);
            if (exponents != 0) unfit.store(true, std::memory_order_relaxed);
        });
        // Only now read in order, to name the first.
        if (unfit.load(std::memory_order_relaxed)) refuse_first_unfit_point(points);
        padding_clear_ = !padding_set.load(std::memory_order_relaxed);
    }

    // Takes the records `prepared` holds, which must be filled (prepared_records::fill):
    // they are used where they are, neither copied nor checked again. `prepared` must
    // outlive this object.
    explicit build_items(prepared_records<P>& prepared)
        : points_(nullptr),
          dimension_(P::dimension),
          size_(prepared.size()),
          items_(prepared.records()),
          padding_clear_(false) {
        static_assert(std::is_same<typename prepared_records<P>::item, item>::value,
                      "prepared records have the narrow index");
        if (!prepared.filled()) prepared.refuse_unfilled();
    }

    std::size_t dimension() const noexcept { return dimension_; }
    std::size_t size() const noexcept { return size_; }
    iterator begin() noexcept { return items_; }

    // Coordinate k of a record, and of the record at a position.
    float key(const item& it, std::size_t k) const noexcept {
        if constexpr (traits::fixed_dimension)
            return it.c[k];
        else
            return traits::coordinates((*points_)[static_cast<std::size_t>(it)])[k];
    }

    // Calls f(key) with `key(record)` giving coordinate k of a record, and returns what
    // f returns. For four-float points the coordinate's offset is a constant of each
    // instantiation, which spares the selections and partitions an index computation
    // on every comparison; the values compared are the same as key(record, k).
    template <class F>
    decltype(auto) with_key(std::size_t k, F&& f) const {
        if constexpr (traits::fixed_dimension)
            return with_fixed_key<0>(k, f);
        else
            return f(nd_key{points_, k});
    }
    float key_at(std::size_t position, std::size_t k) const noexcept { return key(items_[position], k); }

    // The caller's index of a record, and of the record at a position.
    static std::uint64_t index_of(const item& it) noexcept {
        if constexpr (traits::fixed_dimension)
            return it.index;
        else
            return it;
    }
    std::uint64_t index_at(std::size_t position) const noexcept { return index_of(items_[position]); }

    // Whether every point's floats past its coordinates (a four-float point's padding)
    // are all zero bits, as a point made from its coordinates alone has them; always
    // true for N-D points, which have none.
    bool padding_clear() const noexcept { return padding_clear_; }

    // The point of the record at a position, made from the record's coordinates: equal
    // to the caller's point, byte for byte, where padding_clear(). Four-float points only.
    P point_at(std::size_t position) const noexcept {
        static_assert(traits::fixed_dimension, "an N-D record holds no coordinates");
        P p;
        std::memcpy(traits::coordinates(p), items_[position].c, sizeof items_[position].c);
        return p;
    }

    // The coordinates of the record at a position. Four-float points only.
    const float* coordinates_at(std::size_t position) const noexcept {
        static_assert(traits::fixed_dimension, "an N-D record holds no coordinates");
        return items_[position].c;
    }

    // Puts the records at positions [lo, hi) in ascending index order. A leaf's few
    // records are placed by rank: the indices are distinct, so each record's rank is
    // the count of smaller indices, counted without a branch on them (a comparison
    // sort's branches follow the indices, which the splits have shuffled).
    void sort_by_index(std::size_t lo, std::size_t hi) {
        item* const first = begin() + lo;
        const std::size_t n = hi - lo;
        if (n > rank_sort_max) {
            std::sort(first, first + n, [](const item& x, const item& y) { return index_of(x) < index_of(y); });
            return;
        }
        item ranked[rank_sort_max];
#ifdef QUORIX_BUILD_ITEMS_SSE
        // Where every index fits in 32 bits, four are counted at once: the keys, their
        // top bit flipped so that a signed comparison orders them as unsigned, are
        // padded to a whole number of fours with the largest key, which no key is above.
        if (size_ - 1 <= std::size_t{std::numeric_limits<std::uint32_t>::max()}) {
            alignas(16) std::int32_t signed_keys[rank_sort_max + 3];
            const std::size_t padded = (n + 3) / 4 * 4;
            for (std::size_t i = 0; i < n; ++i)
                signed_keys[i] =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(index_of(first[i])) ^ 0x80000000u);
            for (std::size_t i = n; i < padded; ++i) signed_keys[i] = std::numeric_limits<std::int32_t>::max();
            for (std::size_t i = 0; i < n; ++i) {
                const __m128i key = _mm_set1_epi32(signed_keys[i]);
                __m128i below = _mm_setzero_si128();
                for (std::size_t j = 0; j < padded; j += 4) {
                    const __m128i keys = _mm_load_si128(reinterpret_cast<const __m128i*>(signed_keys + j));
                    below = _mm_sub_epi32(below, _mm_cmpgt_epi32(key, keys));  // -1 where keys[j] < key
                }
                below = _mm_add_epi32(below, _mm_shuffle_epi32(below, 0x4e));
                below = _mm_add_epi32(below, _mm_shuffle_epi32(below, 0xb1));
                ranked[static_cast<std::size_t>(_mm_cvtsi128_si32(below))] = first[i];
            }
            std::copy(ranked, ranked + n, first);
            return;
        }
#endif
        Index keys[rank_sort_max];
        for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<Index>(index_of(first[i]));
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t rank = 0;
            for (std::size_t j = 0; j < n; ++j) rank += keys[j] < keys[i] ? 1 : 0;
            ranked[rank] = first[i];
        }
        std::copy(ranked, ranked + n, first);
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
            static_assert(sizeof(item) >= 4 * sizeof(float), "a record holds four floats from its first on");
            // All four floats of each record at once; min(v, lower) and max(v, upper)
            // keep the earlier of two equal values (+0 and -0 among them), as the
            // scalar loop does. Records are taken in fours, then pairs, the group's own
            // minimum and maximum first, each step keeping the earlier of equal ones
            // (the earlier half of a group wins a tie): the same values, with one step
            // on the running corners a group instead of a record, whose chain of
            // dependent steps set the pace.
            const item* it = items_ + lo;
            const item* const end = items_ + hi;
            __m128 low = _mm_loadu_ps(it->c);
            __m128 high = low;
            ++it;
            const item* const fours_end = it + (end - it) / 4 * 4;
            for (; it != fours_end; it += 4) {
                const __m128 v0 = _mm_loadu_ps(it[0].c);
                const __m128 v1 = _mm_loadu_ps(it[1].c);
                const __m128 v2 = _mm_loadu_ps(it[2].c);
                const __m128 v3 = _mm_loadu_ps(it[3].c);
                low = _mm_min_ps(_mm_min_ps(_mm_min_ps(v3, v2), _mm_min_ps(v1, v0)), low);
                high = _mm_max_ps(_mm_max_ps(_mm_max_ps(v3, v2), _mm_max_ps(v1, v0)), high);
            }
            const item* const pairs_end = it + (end - it) / 2 * 2;
            for (; it != pairs_end; it += 2) {
                const __m128 v0 = _mm_loadu_ps(it[0].c);
                const __m128 v1 = _mm_loadu_ps(it[1].c);
                low = _mm_min_ps(_mm_min_ps(v1, v0), low);
                high = _mm_max_ps(_mm_max_ps(v1, v0), high);
            }
            if (it != end) {
                const __m128 v = _mm_loadu_ps(it->c);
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
    // The most records sort_by_index places by rank; its counting grows with the square
    // of the count.
    static constexpr std::size_t rank_sort_max = 64;

    // Reads coordinate K of a four-float record.
    template <std::size_t K>
    struct fixed_key {
        float operator()(const item& it) const noexcept { return it.c[K]; }
    };

    // Reads coordinate k of an N-D point through its index.
    struct nd_key {
        const std::vector<P>* points;
        std::size_t k;
        float operator()(const item& it) const noexcept {
            return traits::coordinates((*points)[static_cast<std::size_t>(it)])[k];
        }
    };

    template <std::size_t K, class F>
    decltype(auto) with_fixed_key(std::size_t k, F& f) const {
        if constexpr (K + 1 < P::dimension) {
            if (k != K) return with_fixed_key<K + 1>(k, f);
        }
        return f(fixed_key<K>{});
    }

    item make_item(std::size_t i) const {
        if constexpr (traits::fixed_dimension) {
            item it;
            std::memcpy(it.c, traits::coordinates((*points_)[i]), sizeof it.c);
            it.index = static_cast<Index>(i);
            return it;
        } else {
            return static_cast<Index>(i);
        }
    }

    // Non-zero when a record's coordinates include one that is not finite; 0 for N-D
    // records.
    static std::uint32_t unfit_bits(const item& it) noexcept {
        std::uint32_t found = 0;
        if constexpr (traits::fixed_dimension) {
            for (std::size_t k = 0; k < P::dimension; ++k) found |= not_finite_bit(it.c[k]);
        }
        (void)it;
        return found;
    }

    // The bits of point i's padding floats, or-ed together (0 for N-D points).
    std::uint32_t padding_bits(std::size_t i) const noexcept {
        std::uint32_t bits = 0;
        if constexpr (traits::fixed_dimension) {
            const float* c = traits::coordinates((*points_)[i]);
            for (std::size_t k = P::dimension; k < sizeof(P) / sizeof(float); ++k) {
                std::uint32_t b;
                std::memcpy(&b, c + k, sizeof b);
                bits |= b;
            }
        }
        (void)i;
        return bits;
    }

    const std::vector<P>* points_;  // none where the records were prepared by the caller
    const std::size_t dimension_;
    const std::size_t size_;
    std::unique_ptr<item[]> owned_;  // the records, unless prepared_records holds them
    item* const items_;
    bool padding_clear_ = true;
};

}  // namespace detail
}  // namespace Quorix

#undef QUORIX_BUILD_ITEMS_SSE

#endif
