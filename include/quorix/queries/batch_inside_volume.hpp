// Sphere range searches over a whole batch of spheres, on a few threads.
//
//     Quorix::Queries::batch_inside_volume<Tree> batch(tree);   // once per tree
//     auto found = batch.search(spheres, 2);                     // 2 threads
//     // sphere q found found.indices[found.offsets[q]] .. [found.offsets[q + 1] - 1]
//
// Each sphere's run of indices is exactly what inside_volume::search appends for it
// alone, in the same order, whatever the thread count; runs come back in the caller's
// order (batch_inside_volume_result.hpp). The batch answers the spheres in the order
// of the tree's leaves (by the leaf each centre falls in), so that consecutive
// searches reuse the nodes and points already in cache, and hands out chunks of that
// order to the threads, each with its own inside_volume handle and scratch records.
//
// Threads: `threads` is the number of threads that answer, the caller's included;
// 0 or 1 runs everything on the caller's thread and starts none. Several batches may
// run at once through one batch object; the tree must not change while any runs.
// Memory: the indices found are gathered per thread, then copied into caller order,
// so a batch holds them twice for a moment.
//
// Index map: for a tree whose point array is a reordering of the caller's cloud,
// pass the map from tree position to caller index; every index returned goes through
// it. Empty means the identity. The object borrows the tree and the map: both must
// outlive it, unchanged.
//
// The handles are compiled into the shared library for every tree type but
// KdTree<vector2f, BalancedHighestVarianceSplitPolicy>, which therefore has no batch
// either (a program using one fails to link).
//
// Failures: spheres are not validated. A batch throws std::bad_alloc when memory runs
// out, or std::length_error when a result would pass the largest array. Any exception
// on a worker stops the other workers before their next chunk of spheres and is
// rethrown on the caller's thread after all have ended. Results are returned by value,
// so the caller then receives nothing and what it held is untouched; the object stays
// usable.
#ifndef QUORIX_QUERIES_BATCH_INSIDE_VOLUME_HPP
#define QUORIX_QUERIES_BATCH_INSIDE_VOLUME_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <quorix/detail/thread_runner.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/batch_inside_volume_result.hpp>
#include <quorix/queries/detail/index_map.hpp>
#include <quorix/queries/detail/leaf_locator.hpp>
#include <quorix/queries/detail/locality_order.hpp>
#include <quorix/queries/inside_volume.hpp>
#include <quorix/queries/neighbor.hpp>
#include <tessary/solids/sphere.hpp>

namespace Quorix {
namespace Queries {

template <class Tree>
class batch_inside_volume {
public:
    using tree_type = Tree;
    using point_type = typename Tree::point_type;
    using sphere_type = Tessary::Solids::Sphere<point_type>;

    // Reads the tree's shape (a compact copy of its inner nodes, 24 bytes a node, used
    // to sort spheres by leaf). Throws std::invalid_argument for a tree with no header
    // node, or an index map whose size is not the tree's point count.
    explicit batch_inside_volume(const Tree& tree) : tree_(&checked(tree)), locator_(tree.root().position) {}
    batch_inside_volume(const Tree& tree, const std::vector<std::uint64_t>& index_map)
        : tree_(&checked(tree)), map_(index_map, tree.points.size()), locator_(tree.root().position) {}
    // A leaf-ordered tree with its map to the caller's indices (leaf_ordered_tree.hpp).
    explicit batch_inside_volume(const LeafOrderedTree<point_type, typename Tree::split_policy>& ordered)
        : batch_inside_volume(ordered.tree, ordered.source_index) {}
    // The object borrows the tree and the map: temporaries would not outlive it.
    batch_inside_volume(const LeafOrderedTree<point_type, typename Tree::split_policy>&&) = delete;
    batch_inside_volume(const Tree&&) = delete;
    batch_inside_volume(const Tree&&, const std::vector<std::uint64_t>&) = delete;
    batch_inside_volume(const Tree&, const std::vector<std::uint64_t>&&) = delete;

    // inside_volume::search for each of the `count` spheres at `spheres`.
    batch_inside_volume_result search(const sphere_type* spheres, std::size_t count, std::size_t threads = 1) const {
        batch_inside_volume_result result;
        result.offsets.assign(count + 1, 0);
        if (count == 0) return result;

        const Quorix::detail::chunk_plan plan = Quorix::detail::plan_chunks(count, threads);
        const std::vector<std::size_t> order = detail::locality_order(
            locator_, plan, [spheres](std::size_t q) -> const point_type& { return spheres[q].center; });

        // Where each chunk's indices went: the worker that took it and the first
        // position in that worker's list. A chunk's spheres follow one another there.
        struct chunk_origin {
            std::size_t worker = 0;
            std::size_t first = 0;
        };
        std::vector<chunk_origin> origins(plan.chunk_count);
        std::vector<std::vector<std::uint64_t>> found_by_worker(plan.worker_count);
        std::uint64_t* const counts = result.offsets.data() + 1;  // a count each, summed below

        Quorix::detail::run_chunks(plan, [&](std::size_t worker) {
            return [&, worker, handle = inside_volume<Tree>(*tree_), records = neighborhood<point_type>()](
                       std::size_t chunk, std::size_t begin, std::size_t end) mutable {
                std::vector<std::uint64_t>& found = found_by_worker[worker];
                origins[chunk] = {worker, found.size()};
                for (std::size_t i = begin; i < end; ++i) {
                    const std::size_t q = order[i];
                    records.clear();
                    handle.search(spheres[q], records);
                    for (const neighbor<point_type>& record : records) found.push_back(map_(record.index));
                    counts[q] = records.size();
                }
            };
        });

        for (std::size_t q = 0; q < count; ++q) result.offsets[q + 1] += result.offsets[q];
        result.indices.resize(result.offsets[count]);
        std::uint64_t* const indices = result.indices.data();
        const std::uint64_t* const offsets = result.offsets.data();
        Quorix::detail::run_chunks(plan, [&](std::size_t) {
            return [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                const std::uint64_t* from = found_by_worker[origins[chunk].worker].data() + origins[chunk].first;
                for (std::size_t i = begin; i < end; ++i) {
                    const std::size_t q = order[i];
                    const std::uint64_t* const to = from + (offsets[q + 1] - offsets[q]);
                    std::copy(from, to, indices + offsets[q]);
                    from = to;
                }
            };
        });
        return result;
    }
    batch_inside_volume_result search(const std::vector<sphere_type>& spheres, std::size_t threads = 1) const {
        return search(spheres.data(), spheres.size(), threads);
    }

private:
    static const Tree& checked(const Tree& tree) {
        if (tree.header == nullptr) throw std::invalid_argument("batch_inside_volume: the tree has no header node");
        return tree;
    }

    const Tree* tree_;
    detail::index_map map_;
    detail::leaf_locator<point_type> locator_;
};

}  // namespace Queries
}  // namespace Quorix

#endif
