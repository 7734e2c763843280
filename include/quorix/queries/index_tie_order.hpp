// k-nearest rows whose ties are settled by the caller's index instead of the search's
// order: each row holds the k points first in (squared distance, caller index) order,
// ascending. Which points a row keeps is decided by that order too when equally
// distant points straddle the k-th place, so the rows depend on the cloud and the
// queries alone, never on the tree's shape or the order of the points in the file
// other than through their indices.
//
//     Quorix::Queries::batch_nclosest<Tree> batch(ordered);
//     auto rows = Quorix::Queries::rows_in_index_order(batch, queries, settings, threads, point_count);
//
// The search finds the k nearest with ties in its own order, so a row is searched
// with one slot more than k: when the extra slot holds a point strictly farther than
// the k-th, every point as near as the k-th is already in the row. Rows where it ties
// are searched again with twice the slots, until the last slot is strictly farther
// or the row holds every point that qualifies. A row with many points at exactly its
// k-th distance (duplicates) costs a search per doubling.
//
// `Batch` is a batch_nclosest (or anything with its search_exact); the result has the
// layout of batch_nclosest_result with n = settings.n.
#ifndef QUORIX_QUERIES_INDEX_TIE_ORDER_HPP
#define QUORIX_QUERIES_INDEX_TIE_ORDER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <quorix/queries/batch_chunk_check.hpp>
#include <quorix/queries/batch_nclosest_result.hpp>
#include <quorix/queries/nclosest.hpp>

namespace Quorix {
namespace Queries {

namespace detail {

struct ranked_neighbor {
    float squared_distance;
    std::uint64_t index;
    bool operator<(const ranked_neighbor& other) const noexcept {
        return squared_distance < other.squared_distance ||
               (squared_distance == other.squared_distance && index < other.index);
    }
};

// Puts the first `count` records of a row, already in ascending squared distance, in
// (squared distance, index) order; rows without ties are left as they are.
inline void order_ties_by_index(float* squared_distances, std::uint64_t* indices, std::size_t count,
                                std::vector<ranked_neighbor>& scratch) {
    bool tied = false;
    for (std::size_t j = 1; j < count && !tied; ++j) tied = squared_distances[j] == squared_distances[j - 1];
    if (!tied) return;
    scratch.clear();
    for (std::size_t j = 0; j < count; ++j) scratch.push_back({squared_distances[j], indices[j]});
    std::sort(scratch.begin(), scratch.end());
    for (std::size_t j = 0; j < count; ++j) {
        squared_distances[j] = scratch[j].squared_distance;
        indices[j] = scratch[j].index;
    }
}

}  // namespace detail

// The rows of batch.search_exact(queries, count, settings, threads) with ties settled
// by caller index, as described above. `point_count` is the tree's; `check` is handed to
// every search (see batch_chunk_check.hpp).
template <class Batch, class Point>
batch_nclosest_result rows_in_index_order(const Batch& batch, const Point* queries, std::size_t count,
                                          nclosest::options settings, std::size_t threads, std::size_t point_count,
                                          const chunk_check& check = chunk_check()) {
    const std::size_t k = static_cast<std::size_t>(settings.n);
    if (k == 0 || count == 0) return batch.search_exact(queries, count, settings, threads, check);
    std::size_t slots = k < point_count ? k + 1 : k;
    settings.n = slots;
    batch_nclosest_result rows = batch.search_exact(queries, count, settings, threads, check);

    // Rows whose extra slot ties with the k-th place stay open; the others hold every
    // point as near as their k-th and are settled at once. Each row then moves to its
    // place in rows of k slots (never forward, so in ascending order).
    std::vector<std::size_t> open;
    std::vector<detail::ranked_neighbor> scratch;
    for (std::size_t q = 0; q < count; ++q) {
        float* const distances = rows.squared_distances.data() + q * slots;
        std::uint64_t* const indices = rows.indices.data() + q * slots;
        const std::size_t found = static_cast<std::size_t>(rows.counts[q]);
        if (slots > k && slots < point_count && found == slots && distances[k] == distances[k - 1]) {
            open.push_back(q);
        } else {
            detail::order_ties_by_index(distances, indices, found, scratch);
            rows.counts[q] = std::min(found, k);
        }
        std::copy(distances, distances + k, rows.squared_distances.data() + q * k);
        std::copy(indices, indices + k, rows.indices.data() + q * k);
    }
    rows.squared_distances.resize(count * k);
    rows.indices.resize(count * k);
    rows.n = k;

    std::vector<Point> again;
    while (!open.empty()) {
        slots = std::min(2 * slots, point_count);
        settings.n = slots;
        again.clear();
        for (const std::size_t q : open) again.push_back(queries[q]);
        const batch_nclosest_result wider = batch.search_exact(again.data(), again.size(), settings, threads, check);
        std::vector<std::size_t> still_open;
        for (std::size_t r = 0; r < open.size(); ++r) {
            const std::size_t q = open[r];
            const float* const distances = wider.squared_distances.data() + r * slots;
            const std::uint64_t* const indices = wider.indices.data() + r * slots;
            const std::size_t found = static_cast<std::size_t>(wider.counts[r]);
            if (found == slots && slots < point_count && distances[slots - 1] == distances[k - 1]) {
                still_open.push_back(q);
                continue;
            }
            scratch.clear();
            for (std::size_t j = 0; j < found; ++j) scratch.push_back({distances[j], indices[j]});
            std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
            for (std::size_t j = 0; j < k; ++j) {
                rows.squared_distances[q * k + j] = scratch[j].squared_distance;
                rows.indices[q * k + j] = scratch[j].index;
            }
            rows.counts[q] = k;
        }
        open.swap(still_open);
    }
    return rows;
}

template <class Batch, class Point>
batch_nclosest_result rows_in_index_order(const Batch& batch, const std::vector<Point>& queries,
                                          const nclosest::options& settings, std::size_t threads,
                                          std::size_t point_count, const chunk_check& check = chunk_check()) {
    return rows_in_index_order(batch, queries.data(), queries.size(), settings, threads, point_count, check);
}

}  // namespace Queries
}  // namespace Quorix

#endif
