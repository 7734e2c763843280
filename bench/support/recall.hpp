// The recall of an approximate k-nearest search: the share of each query's true k
// nearest points (by index) that it finds. The truth is the exact search's indices, k
// a query, each query's k sorted (sort_rows); a query with fewer than k points pads its
// row with an index no point has.
//
//     quorix_bench::sort_rows(truth, k);
//     std::size_t found = 0;
//     for (std::size_t q = 0; q < queries; ++q) found += quorix_bench::hits(truth, k, q, ids_of(q));
//     const double recall = double(found) / double(queries * k);
#ifndef QUORIX_BENCH_SUPPORT_RECALL_HPP
#define QUORIX_BENCH_SUPPORT_RECALL_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix_bench {

// Sorts each run of k indices of `rows` (one run a query) in place.
inline void sort_rows(std::vector<std::uint64_t>& rows, std::size_t k) {
    if (k == 0) return;
    for (auto first = rows.begin(); rows.end() - first >= static_cast<std::ptrdiff_t>(k);
         first += static_cast<std::ptrdiff_t>(k))
        std::sort(first, first + static_cast<std::ptrdiff_t>(k));
}

// How many of the true neighbours of query q are among `ids` (a point found twice
// counts once).
inline std::size_t hits(const std::vector<std::uint64_t>& truth, std::size_t k, std::size_t q,
                        std::vector<std::uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto t = truth.begin() + static_cast<std::ptrdiff_t>(q * k);
    std::size_t found = 0;
    for (std::uint64_t id : ids) found += std::binary_search(t, t + static_cast<std::ptrdiff_t>(k), id) ? 1 : 0;
    return found;
}

}  // namespace quorix_bench

#endif
