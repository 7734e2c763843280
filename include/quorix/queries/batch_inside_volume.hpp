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
// order to the threads.
//
// The batch walks the tree's compact form (compact_tree.hpp), made when the object is
// made, or handed to it, with the sphere search's decisions in the same order; it
// needs no volume handle, so it serves every tree type, also the one the shared
// library has no handle for (2-D points under the highest-variance policy). The object
// keeps its compact tree and nothing of the tree: the tree and the index map may
// change or go once it is made.
//
// Threads: `threads` is the number of threads that answer, the caller's included;
// 0 or 1 runs everything on the caller's thread and starts none. Several batches may
// run at once through one batch object. Memory: the spheres are walked twice, once
// to count what each finds and once to write it into place. Where spheres find few
// points, the first walk also gathers them per chunk of spheres, in lists of the
// tree's own index width, copied into caller order by the second and each freed once
// copied, so a batch holds some of those twice for a moment.
//
// Index map: for a tree whose point array is a reordering of the caller's cloud, pass
// the map from tree position to caller index; every index returned goes through it.
// Empty means the identity.
//
// Stopping: the overload that takes a chunk_check (batch_chunk_check.hpp) calls it
// before each chunk of spheres; a check that throws stops the batch.
//
// Failures: spheres are not validated (a centre must have the tree's dimension count).
// A batch throws std::bad_alloc when memory runs out, or std::length_error when a
// result would pass the largest array. Any exception on a worker stops the other
// workers before their next chunk of spheres and is rethrown on the caller's thread
// after all have ended. Results are returned by value, so the caller then receives
// nothing and what it held is untouched; the object stays usable.
#ifndef QUORIX_QUERIES_BATCH_INSIDE_VOLUME_HPP
#define QUORIX_QUERIES_BATCH_INSIDE_VOLUME_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <quorix/compact_tree.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/prefault.hpp>
#include <quorix/detail/thread_runner.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/batch_chunk_check.hpp>
#include <quorix/queries/batch_inside_volume_result.hpp>
#include <quorix/queries/detail/compact_walks.hpp>
#include <quorix/queries/detail/locality_order.hpp>
#include <quorix/queries/detail/vector_lanes.hpp>
#include <tessary/solids/sphere.hpp>

namespace Quorix {
namespace Queries {

template <class Tree>
class batch_inside_volume {
public:
    using tree_type = Tree;
    using point_type = typename Tree::point_type;
    using sphere_type = Tessary::Solids::Sphere<point_type>;

    // Makes the tree's compact form (see compact_tree.hpp for its size). Throws
    // std::invalid_argument for a tree with no header node, or an index map whose size
    // is not the tree's point count; std::bad_alloc when memory runs out.
    explicit batch_inside_volume(const Tree& tree) : compact_(std::make_shared<const CompactTree<point_type>>(tree)) {}
    batch_inside_volume(const Tree& tree, const std::vector<std::uint64_t>& index_map)
        : compact_(std::make_shared<const CompactTree<point_type>>(tree, index_map)) {}
    // A leaf-ordered tree with its map to the caller's indices (leaf_ordered_tree.hpp).
    explicit batch_inside_volume(const LeafOrderedTree<point_type, typename Tree::split_policy>& ordered)
        : compact_(std::make_shared<const CompactTree<point_type>>(ordered)) {}
    // A compact tree made beforehand, shared with the caller and other batch objects.
    explicit batch_inside_volume(std::shared_ptr<const CompactTree<point_type>> compact)
        : compact_(std::move(compact)) {
        if (!compact_) throw std::invalid_argument("batch_inside_volume: no compact tree");
    }

    // inside_volume::search for each of the `count` spheres at `spheres`.
    batch_inside_volume_result search(const sphere_type* spheres, std::size_t count, std::size_t threads = 1) const {
        return run(spheres, count, threads, chunk_check());
    }
    batch_inside_volume_result search(const std::vector<sphere_type>& spheres, std::size_t threads = 1) const {
        return search(spheres.data(), spheres.size(), threads);
    }
    // The same, calling `check` before each chunk of spheres.
    batch_inside_volume_result search(const sphere_type* spheres, std::size_t count, std::size_t threads,
                                      const chunk_check& check) const {
        return run(spheres, count, threads, check);
    }
    batch_inside_volume_result search(const std::vector<sphere_type>& spheres, std::size_t threads,
                                      const chunk_check& check) const {
        return run(spheres.data(), spheres.size(), threads, check);
    }

    // The compact tree the batches walk.
    const std::shared_ptr<const CompactTree<point_type>>& compact_tree() const noexcept { return compact_; }

private:
    batch_inside_volume_result run(const sphere_type* spheres, std::size_t count, std::size_t threads,
                                   const chunk_check& check) const {
        batch_inside_volume_result result;
        if (count == 0) {
            result.offsets.assign(1, 0);
            return result;
        }
        // Allocated before any thread starts, filled (without allocating) by the threads
        // that find the leaves, among their chunks of spheres.
        result.offsets.reserve(count + 1);

        const bool avx2 = detail::use_avx2_lanes();
        compact_->visit([&](const auto& form) {
            using Form = std::decay_t<decltype(form)>;
            using Index = typename Form::index_type;
            const Quorix::detail::chunk_plan plan = Quorix::detail::plan_chunks(count, threads);
            const detail::answer_order order = detail::locality_order(
                form.leaves.size(), plan,
                [find = detail::leaf_finder<Form>(form), spheres](std::size_t begin, std::size_t end,
                                                                  auto* leaf) mutable {
                    find.find_run(
                        end - begin,
                        [&](std::size_t i) {
                            return Quorix::detail::point_traits<point_type>::coordinates(spheres[begin + i].center);
                        },
                        leaf);
                },
                1, [&result, count](std::size_t) noexcept { result.offsets.assign(count + 1, 0); });
            const std::size_t* const sphere_order = order.queries.get();

            // Two passes over the same chunks. The first counts what each sphere finds;
            // the second writes each sphere's indices into its run of the result, once
            // the counts have placed the runs. A chunk whose spheres find few points
            // keeps its indices from the first pass in a list of its own, copied in the
            // second; one whose spheres find many (judged by the last chunk of the same
            // worker) is walked again instead. The lists would be as large as the
            // result, each page of them faulted in, written, read and freed, which
            // costs more than a second walk once a sphere holds more than about 128
            // points, on one thread or two.
            const std::size_t gather_below = 128;  // points a sphere
            std::vector<std::vector<Index>> found_by_chunk(plan.chunk_count);
            std::vector<char> gathered(plan.chunk_count, 0);
            std::uint64_t* const counts = result.offsets.data() + 1;  // a count each, summed below
            Quorix::detail::run_chunks(plan, [&](std::size_t) {
                return
                    [&, stack = std::vector<detail::pending_subtree<Index>>(form.depth + 1), expected = std::size_t{0},
                     gather = true](std::size_t chunk, std::size_t begin, std::size_t end) mutable {
                        if (check) check();
                        // Gathered into a list of this worker's own and moved into place once
                        // the chunk is done: the vectors of found_by_chunk lie side by side,
                        // two or three to a cache line, and the workers take neighbouring
                        // chunks at the same time, so growing them in place would pass lines
                        // between the workers on every leaf (at 2 threads that cost the batch
                        // of ~16 points a sphere 15 %).
                        std::vector<Index> list;
                        std::vector<Index>* const found = gather ? &list : nullptr;
                        if (found) found->reserve(expected);
                        std::size_t chunk_found;
#ifdef QUORIX_AVX2_LANES
                        if (avx2)
                            chunk_found = detail::walks_avx2::count_spheres(form, spheres, sphere_order, begin, end,
                                                                            stack.data(), counts, found);
                        else
#endif
                            chunk_found = detail::walks_default::count_spheres(form, spheres, sphere_order, begin, end,
                                                                               stack.data(), counts, found);
                        if (gather) found_by_chunk[chunk] = std::move(list);
                        gathered[chunk] = gather;
                        gather = chunk_found < gather_below * (end - begin);
                        expected = chunk_found + chunk_found / 4;
                    };
            });

            for (std::size_t q = 0; q < count; ++q) result.offsets[q + 1] += result.offsets[q];
            const std::size_t found_count = static_cast<std::size_t>(result.offsets[count]);
            result.indices.reserve(found_count);
            Quorix::detail::prefault(result.indices.data(), found_count * sizeof(std::uint64_t), plan.worker_count);
            result.indices.resize(found_count);
            std::uint64_t* const indices = result.indices.data();
            const std::uint64_t* const offsets = result.offsets.data();
            Quorix::detail::run_chunks(plan, [&](std::size_t) {
                return [&, stack = std::vector<detail::pending_subtree<Index>>(form.depth + 1)](
                           std::size_t chunk, std::size_t begin, std::size_t end) mutable {
                    if (!gathered[chunk]) {
                        if (check) check();
#ifdef QUORIX_AVX2_LANES
                        if (avx2)
                            detail::walks_avx2::answer_spheres(form, spheres, sphere_order, begin, end, stack.data(),
                                                               indices, offsets);
                        else
#endif
                            detail::walks_default::answer_spheres(form, spheres, sphere_order, begin, end, stack.data(),
                                                                  indices, offsets);
                        return;
                    }
                    const Index* from = found_by_chunk[chunk].data();
                    for (std::size_t i = begin; i < end; ++i) {
                        const std::size_t q = sphere_order[i];
                        const Index* const to = from + (offsets[q + 1] - offsets[q]);
                        std::copy(from, to, indices + offsets[q]);
                        from = to;
                    }
                    std::vector<Index>().swap(found_by_chunk[chunk]);
                };
            });
        });
        (void)avx2;
        return result;
    }

    std::shared_ptr<const CompactTree<point_type>> compact_;
};

}  // namespace Queries
}  // namespace Quorix

#endif
