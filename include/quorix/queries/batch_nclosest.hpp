// k-nearest searches over a whole batch of query points, on a few threads.
//
//     Quorix::Queries::batch_nclosest<Tree> batch(tree);        // once per tree
//     Quorix::Queries::nclosest::options settings(8);
//     auto found = batch.search_exact(queries, settings, 2);    // 2 threads
//     // found.indices[q * 8 + j], found.squared_distances[...], found.counts[q]
//
// Each query's row is exactly what nclosest::search_exact (or search_approx, see
// below) appends for it alone, record by record and bit for bit, whatever the thread
// count: rows come back in the caller's query order (batch_nclosest_result.hpp), while
// the batch answers the queries in the order of the tree's leaves, so that consecutive
// queries reuse the nodes and points already in cache, and hands out chunks of that
// order to the threads.
//
// The batch walks the tree's compact form (compact_tree.hpp), made when the object is
// made, or handed to it: nodes side by side, the points copied in leaf order and stored
// by column, measured four or eight at a time (vector_lanes.hpp). Its walks make the
// same decisions in the same order as the tree's own searches, so the rows are theirs.
// A batch object keeps its compact tree (shared with any other object it was handed
// to) and nothing of the tree: the tree and the index map may change or go once the
// object is made.
//
// Threads: `threads` is the number of threads that answer, the caller's included;
// 0 or 1 runs everything on the caller's thread and starts none. A batch starts its
// threads anew and joins them before it returns. Several batches may run at once
// through one batch object.
//
// Index map: for a tree whose point array is a reordering of the caller's cloud, pass
// the map from tree position to caller index; every index returned goes through it
// (the filler stays the tree's point count). Empty means the identity.
//
// Approximate searches: nclosest::search_approx descends into the first child when
// the query's coordinate lies above the split value, so on a tree built in the default
// ChildOrder::lower_first it would start every descent on the far side and do several
// times the work. The approximate batch therefore descends as the tree with the
// children of every lower-first node swapped would (a node's side read from its
// children's boxes; nodes with both sides on the split follow the majority): for a
// tree from build_tree, exactly the tree build_tree makes with ChildOrder::upper_first.
// Its rows are those of search_approx on that tree: the same squared distances with
// the default options, and with epsilon or a leaf budget the points that tree finds,
// ties in its scan order. On a tree whose first children already hold the upper side
// nothing is swapped. Exact batches always walk the tree as it is.
//
// Stopping: the overloads that take a chunk_check (batch_chunk_check.hpp) call it
// before each chunk of queries; a check that throws stops the batch.
//
// Failures: queries and options are not validated (a query must have the tree's
// dimension count). A batch throws std::length_error when its rows would pass the
// largest array, and std::bad_alloc when memory runs out. Any exception on a worker
// stops the other workers before their next chunk of queries and is rethrown on the
// caller's thread after all have ended. Results are returned by value, so the caller
// then receives nothing and what it held is untouched; the object stays usable.
#ifndef QUORIX_QUERIES_BATCH_NCLOSEST_HPP
#define QUORIX_QUERIES_BATCH_NCLOSEST_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <quorix/compact_tree.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/thread_runner.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/batch_chunk_check.hpp>
#include <quorix/queries/batch_nclosest_result.hpp>
#include <quorix/queries/detail/compact_walks.hpp>
#include <quorix/queries/detail/locality_order.hpp>
#include <quorix/queries/detail/vector_lanes.hpp>
#include <quorix/queries/nclosest.hpp>

namespace Quorix {
namespace Queries {

template <class Tree>
class batch_nclosest {
public:
    using tree_type = Tree;
    using point_type = typename Tree::point_type;

    // Makes the tree's compact form (see compact_tree.hpp for its size). Throws
    // std::invalid_argument for a tree with no header node, or an index map whose size
    // is not the tree's point count; std::bad_alloc when memory runs out.
    explicit batch_nclosest(const Tree& tree) : compact_(std::make_shared<const CompactTree<point_type>>(tree)) {}
    batch_nclosest(const Tree& tree, const std::vector<std::uint64_t>& index_map)
        : compact_(std::make_shared<const CompactTree<point_type>>(tree, index_map)) {}
    // A leaf-ordered tree with its map to the caller's indices (leaf_ordered_tree.hpp).
    explicit batch_nclosest(const LeafOrderedTree<point_type, typename Tree::split_policy>& ordered)
        : compact_(std::make_shared<const CompactTree<point_type>>(ordered)) {}
    // A compact tree made beforehand, shared with the caller and other batch objects.
    explicit batch_nclosest(std::shared_ptr<const CompactTree<point_type>> compact) : compact_(std::move(compact)) {
        if (!compact_) throw std::invalid_argument("batch_nclosest: no compact tree");
    }

    // search_exact for each of the `count` points at `queries`, with `settings`.
    batch_nclosest_result search_exact(const point_type* queries, std::size_t count, const nclosest::options& settings,
                                       std::size_t threads = 1) const {
        return run(queries, count, settings, threads, false, chunk_check());
    }
    batch_nclosest_result search_exact(const std::vector<point_type>& queries, const nclosest::options& settings,
                                       std::size_t threads = 1) const {
        return search_exact(queries.data(), queries.size(), settings, threads);
    }
    // The same, calling `check` before each chunk of queries.
    batch_nclosest_result search_exact(const point_type* queries, std::size_t count, const nclosest::options& settings,
                                       std::size_t threads, const chunk_check& check) const {
        return run(queries, count, settings, threads, false, check);
    }
    batch_nclosest_result search_exact(const std::vector<point_type>& queries, const nclosest::options& settings,
                                       std::size_t threads, const chunk_check& check) const {
        return run(queries.data(), queries.size(), settings, threads, false, check);
    }

    // search_approx, descending as described above, for each of the `count` points.
    batch_nclosest_result search_approx(const point_type* queries, std::size_t count, const nclosest::options& settings,
                                        std::size_t threads = 1) const {
        return run(queries, count, settings, threads, true, chunk_check());
    }
    batch_nclosest_result search_approx(const std::vector<point_type>& queries, const nclosest::options& settings,
                                        std::size_t threads = 1) const {
        return search_approx(queries.data(), queries.size(), settings, threads);
    }
    // The same, calling `check` before each chunk of queries.
    batch_nclosest_result search_approx(const point_type* queries, std::size_t count, const nclosest::options& settings,
                                        std::size_t threads, const chunk_check& check) const {
        return run(queries, count, settings, threads, true, check);
    }
    batch_nclosest_result search_approx(const std::vector<point_type>& queries, const nclosest::options& settings,
                                        std::size_t threads, const chunk_check& check) const {
        return run(queries.data(), queries.size(), settings, threads, true, check);
    }

    // The compact tree the batches walk.
    const std::shared_ptr<const CompactTree<point_type>>& compact_tree() const noexcept { return compact_; }

private:
    batch_nclosest_result run(const point_type* queries, std::size_t count, const nclosest::options& settings,
                              std::size_t threads, bool approximate, const chunk_check& check) const {
        const std::size_t n = static_cast<std::size_t>(settings.n);
        if (n != 0 && count > std::numeric_limits<std::size_t>::max() / n)
            throw std::length_error("batch_nclosest: the query count times n is beyond any array");

        batch_nclosest_result result;
        result.query_count = count;
        result.n = n;
        result.filler_index = compact_->tree_point_count();
        auto fill = [&result, count, n](std::size_t array) noexcept {
            if (array == 0) result.indices.assign(count * n, result.filler_index);
            if (array == 1) result.squared_distances.assign(count * n, std::numeric_limits<float>::infinity());
            if (array == 2) result.counts.assign(count, 0);
        };
        if (count == 0 || n == 0) {
            for (std::size_t array = 0; array < 3; ++array) fill(array);
            return result;
        }
        // Every row is allocated before any thread starts; the rows are filled (without
        // allocating) by the threads that find the leaves, among their chunks of
        // queries, and so before any walk starts.
        result.indices.reserve(count * n);
        result.squared_distances.reserve(count * n);
        result.counts.reserve(count);

        const bool avx2 = detail::use_avx2_lanes();
        compact_->visit([&](const auto& form) {
            using Form = std::decay_t<decltype(form)>;
            const Quorix::detail::chunk_plan plan = Quorix::detail::plan_chunks(count, threads);
            const detail::answer_order order = detail::locality_order(
                form.leaves.size(), plan,
                [find = detail::leaf_finder<Form>(form), queries](std::size_t begin, std::size_t end,
                                                                  auto* leaf) mutable {
                    find.find_run(
                        end - begin,
                        [&](std::size_t i) {
                            return Quorix::detail::point_traits<point_type>::coordinates(queries[begin + i]);
                        },
                        leaf);
                },
                3, fill);
            std::uint64_t* const indices = result.indices.data();
            float* const squared_distances = result.squared_distances.data();
            std::uint64_t* const counts = result.counts.data();
            Quorix::detail::run_chunks(plan, [&](std::size_t) {
                return [&, scratch = detail::nearest_scratch<Form>(form, settings.n)](std::size_t, std::size_t begin,
                                                                                      std::size_t end) mutable {
                    if (check) check();
#ifdef QUORIX_AVX2_LANES
                    if (avx2) {
                        detail::walks_avx2::answer_nearest(form, queries, order.queries.get(), order.leaf_ends.data(),
                                                           begin, end, settings, approximate, scratch, indices,
                                                           squared_distances, counts);
                        return;
                    }
#endif
                    detail::walks_default::answer_nearest(form, queries, order.queries.get(), order.leaf_ends.data(),
                                                          begin, end, settings, approximate, scratch, indices,
                                                          squared_distances, counts);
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
