// How a run of consecutive queries is answered: through the batch queries on the
// compact form of a leaf-ordered tree (built, or opened from an index file), on the
// calling thread, into found_rows that carry the cloud file's indices. Each finder is
// shared by the worker threads: operator() is const and each call keeps its scratch
// to itself.
//
// The rows equal those of the single searches on a tree built from the points in
// file order: the leaf-ordered tree has the same nodes and, within each leaf, the
// same order of points, and its compact form walks them in the same order, so the
// searches break ties alike.
#ifndef QUORIX_TOOLS_RUN_ROW_FINDERS_HPP
#define QUORIX_TOOLS_RUN_ROW_FINDERS_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <quorix/compact_tree.hpp>
#include <quorix/kernels.hpp>
#include <quorix/queries/batch_inside_volume.hpp>
#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/queries/index_tie_order.hpp>

#include "read/point_cloud.hpp"
#include "run/cloud_points.hpp"
#include "write/found_rows.hpp"

namespace quorix_tools {

// k nearest (exact or approximate). With exclude_self (queries are the cloud itself),
// the search asks for one more than `width` and each row drops the query's own
// index; where duplicates of the query push its own point past the last place, the
// row keeps its first `width` records instead. With index_ties (exact searches), the
// points at equal distances come in the order of their indices in the cloud, and it is
// by that order too that a row keeps some of the points tied at its last place
// (index_tie_order.hpp).
template <class P, class Policy>
class nearest_finder {
public:
    using tree_type = Quorix::KdTree<P, Policy>;

    nearest_finder(std::shared_ptr<const Quorix::CompactTree<P>> compact, const point_cloud& queries,
                   const Quorix::Queries::nclosest::options& options, bool approximate, bool exclude_self,
                   bool index_ties, std::uint64_t width)
        : point_count_(compact->tree_point_count()),
          batch_(std::move(compact)),
          queries_(queries),
          options_(options),
          approximate_(approximate),
          exclude_self_(exclude_self),
          index_ties_(index_ties),
          width_(width) {}

    void operator()(std::size_t begin, std::size_t end, found_rows& rows) const {
        const std::vector<P> points = to_points<P>(queries_, begin, end);
        const Quorix::Queries::batch_nclosest_result found =
            approximate_  ? batch_.search_approx(points, options_, 1)
            : index_ties_ ? Quorix::Queries::rows_in_index_order(batch_, points, options_, 1, point_count_)
                          : batch_.search_exact(points, options_, 1);
        rows.first_query = begin;
        rows.counts.assign(points.size(), 0);
        rows.indices.reserve(points.size() * width_);
        rows.squared_distances.reserve(points.size() * width_);
        for (std::size_t q = 0; q < points.size(); ++q) {
            const std::uint64_t* indices = found.indices_of(q);
            const float* distances = found.squared_distances_of(q);
            bool skipped = !exclude_self_;
            std::uint64_t kept = 0;
            for (std::uint64_t j = 0; j < found.counts[q] && kept < width_; ++j) {
                if (!skipped && indices[j] == begin + q) {
                    skipped = true;
                    continue;
                }
                rows.indices.push_back(indices[j]);
                rows.squared_distances.push_back(distances[j]);
                ++kept;
            }
            rows.counts[q] = kept;
        }
    }

private:
    std::size_t point_count_;
    Quorix::Queries::batch_nclosest<tree_type> batch_;
    const point_cloud& queries_;
    Quorix::Queries::nclosest::options options_;
    bool approximate_;
    bool exclude_self_;
    bool index_ties_;
    std::uint64_t width_;
};

// Every point inside the sphere of `radius` around each query, or on its surface, in
// the search's order or sorted by squared distance and then index. The search records
// no distances; each is measured with Quorix::distance_squared against the point as
// the tree holds it (`points`: the tree's points in the cloud's order), so it has the
// bits a k-nearest search would report.
template <class P, class Policy>
class sphere_finder {
public:
    using tree_type = Quorix::KdTree<P, Policy>;

    sphere_finder(std::shared_ptr<const Quorix::CompactTree<P>> compact, std::vector<P> points,
                  const point_cloud& queries, float radius, bool exclude_self, bool sort_by_distance)
        : batch_(std::move(compact)),
          points_(std::move(points)),
          queries_(queries),
          radius_(radius),
          exclude_self_(exclude_self),
          sort_(sort_by_distance) {}

    void operator()(std::size_t begin, std::size_t end, found_rows& rows) const {
        using sphere = typename Quorix::Queries::batch_inside_volume<tree_type>::sphere_type;
        const std::vector<P> centers = to_points<P>(queries_, begin, end);
        std::vector<sphere> spheres;
        spheres.reserve(centers.size());
        for (const P& center : centers) spheres.emplace_back(center, radius_);
        const Quorix::Queries::batch_inside_volume_result found = batch_.search(spheres, 1);

        rows.first_query = begin;
        rows.counts.assign(centers.size(), 0);
        rows.indices.reserve(found.indices.size());
        rows.squared_distances.reserve(found.indices.size());
        std::vector<std::pair<float, std::uint64_t>> run;  // squared distance, file index
        for (std::size_t q = 0; q < centers.size(); ++q) {
            run.clear();
            for (std::uint64_t i = found.offsets[q]; i < found.offsets[q + 1]; ++i) {
                const std::uint64_t index = found.indices[i];
                if (exclude_self_ && index == begin + q) continue;
                run.emplace_back(Quorix::distance_squared(centers[q], points_[index]), index);
            }
            if (sort_) std::sort(run.begin(), run.end());
            for (const auto& [distance, index] : run) {
                rows.indices.push_back(index);
                rows.squared_distances.push_back(distance);
            }
            rows.counts[q] = run.size();
        }
    }

private:
    Quorix::Queries::batch_inside_volume<tree_type> batch_;
    std::vector<P> points_;
    const point_cloud& queries_;
    float radius_;
    bool exclude_self_;
    bool sort_;
};

}  // namespace quorix_tools

#endif
