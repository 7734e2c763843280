// k-nearest searches over a whole batch of query points, on a few threads.
//
//     Quorix::Queries::batch_nclosest<Tree> batch(tree);        // once per tree
//     Quorix::Queries::nclosest::options settings(8);
//     auto found = batch.search_exact(queries, settings, 2);    // 2 threads
//     // found.indices[q * 8 + j], found.squared_distances[...], found.counts[q]
//
// Each query's row is exactly what nclosest::search_exact (or search_approx) appends
// for it alone, record by record and bit for bit, whatever the thread count: rows
// come back in the caller's query order (batch_nclosest_result.hpp), while the batch
// answers the queries in the order of the tree's leaves, so that consecutive queries
// reuse the nodes and points already in cache, and hands out chunks of that order to
// the threads. Each thread keeps its own traversal stack and scratch records.
//
// Threads: `threads` is the number of threads that answer, the caller's included;
// 0 or 1 runs everything on the caller's thread and starts none. A batch starts
// its threads anew and joins them before it returns. Several batches may run at
// once through one batch object; the tree must not change while any runs.
//
// Index map: for a tree whose point array is a reordering of the caller's cloud,
// pass the map from tree position to caller index; every index returned goes
// through it (the filler stays the point count). Empty means the identity. The
// object borrows the tree and the map: both must outlive it, unchanged.
//
// Approximate searches: nclosest::search_approx descends into the first child when
// the query's coordinate lies above the split value, so on a tree built in the
// default ChildOrder::lower_first it starts every descent on the far side and does
// several times the work. The first approximate batch therefore checks the tree's
// child order and, for a lower-first tree, makes an upper-first twin: a copy of the
// nodes with their children swapped and of the point array (for a tree from
// build_tree, the very tree build_tree makes with ChildOrder::upper_first). It costs
// as much memory as the tree itself (nodes, index lists and points), is kept for
// every later approximate batch and is freed with the object. Approximate rows are
// then those of search_approx on approximate_tree(): the same squared distances with
// the default options, but with epsilon or a leaf budget the points an upper-first
// tree finds, and ties in its scan order. Exact batches always search the tree as
// it is.
//
// Failures: queries and options are not validated. A batch throws
// std::length_error when its rows would pass the largest array, and std::bad_alloc
// when memory runs out. Any exception on a worker stops the other
// workers before their next chunk of queries and is rethrown on the caller's thread
// after all have ended. Results are returned by value, so the caller then receives
// nothing and what it held is untouched; the object stays usable.
#ifndef QUORIX_QUERIES_BATCH_NCLOSEST_HPP
#define QUORIX_QUERIES_BATCH_NCLOSEST_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <quorix/detail/thread_runner.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/batch_nclosest_result.hpp>
#include <quorix/queries/detail/index_map.hpp>
#include <quorix/queries/detail/leaf_locator.hpp>
#include <quorix/queries/detail/locality_order.hpp>
#include <quorix/queries/detail/upper_first_twin.hpp>
#include <quorix/queries/nclosest.hpp>
#include <quorix/queries/neighbor.hpp>
#include <quorix/traversal_stack.hpp>

namespace Quorix {
namespace Queries {

template <class Tree>
class batch_nclosest {
public:
    using tree_type = Tree;
    using point_type = typename Tree::point_type;

    // Reads the tree's shape (a compact copy of its inner nodes, 24 bytes a node, used
    // to sort queries by leaf). Throws std::invalid_argument for a tree with no header
    // node, or an index map whose size is not the tree's point count.
    explicit batch_nclosest(const Tree& tree)
        : tree_(&checked(tree)), locator_(tree.root().position), approximate_(new approximate_state) {}
    batch_nclosest(const Tree& tree, const std::vector<std::uint64_t>& index_map)
        : tree_(&checked(tree)),
          map_(index_map, tree.points.size()),
          locator_(tree.root().position),
          approximate_(new approximate_state) {}
    // A leaf-ordered tree with its map to the caller's indices (leaf_ordered_tree.hpp).
    explicit batch_nclosest(const LeafOrderedTree<point_type, typename Tree::split_policy>& ordered)
        : batch_nclosest(ordered.tree, ordered.source_index) {}
    // The object borrows the tree and the map: temporaries would not outlive it.
    batch_nclosest(const LeafOrderedTree<point_type, typename Tree::split_policy>&&) = delete;
    batch_nclosest(const Tree&&) = delete;
    batch_nclosest(const Tree&&, const std::vector<std::uint64_t>&) = delete;
    batch_nclosest(const Tree&, const std::vector<std::uint64_t>&&) = delete;

    // search_exact for each of the `count` points at `queries`, with `settings`.
    batch_nclosest_result search_exact(const point_type* queries, std::size_t count, const nclosest::options& settings,
                                       std::size_t threads = 1) const {
        return run(
            *tree_, queries, count, settings, threads,
            [](const Tree& tree, const point_type& query, const nclosest::options& s, neighborhood<point_type>& found,
               TraversalStack<point_type>& stack) { nclosest::search_exact(tree, query, s, found, stack); });
    }
    batch_nclosest_result search_exact(const std::vector<point_type>& queries, const nclosest::options& settings,
                                       std::size_t threads = 1) const {
        return search_exact(queries.data(), queries.size(), settings, threads);
    }

    // search_approx on approximate_tree() for each of the `count` points at `queries`.
    batch_nclosest_result search_approx(const point_type* queries, std::size_t count, const nclosest::options& settings,
                                        std::size_t threads = 1) const {
        return run(
            approximate_tree(), queries, count, settings, threads,
            [](const Tree& tree, const point_type& query, const nclosest::options& s, neighborhood<point_type>& found,
               TraversalStack<point_type>&) { nclosest::search_approx(tree, query, s, found); });
    }
    batch_nclosest_result search_approx(const std::vector<point_type>& queries, const nclosest::options& settings,
                                        std::size_t threads = 1) const {
        return search_approx(queries.data(), queries.size(), settings, threads);
    }

    // The tree that approximate batches search: the upper-first twin, made on first
    // use, for a lower-first tree; the borrowed tree itself otherwise. Its point
    // positions are the borrowed tree's. Throws std::bad_alloc, keeping no twin, when
    // the twin cannot be made.
    const Tree& approximate_tree() const {
        const std::lock_guard<std::mutex> lock(approximate_->mutex);
        if (!approximate_->examined) {
            approximate_->twin = detail::upper_first_twin(*tree_);
            approximate_->examined = true;
        }
        return approximate_->twin ? *approximate_->twin : *tree_;
    }

private:
    struct approximate_state {
        std::mutex mutex;
        bool examined = false;
        std::unique_ptr<const Tree> twin;  // null when the tree serves as it is
    };

    static const Tree& checked(const Tree& tree) {
        if (tree.header == nullptr) throw std::invalid_argument("batch_nclosest: the tree has no header node");
        return tree;
    }

    template <class SearchOne>
    batch_nclosest_result run(const Tree& searched, const point_type* queries, std::size_t count,
                              const nclosest::options& settings, std::size_t threads, SearchOne search_one) const {
        const std::size_t n = static_cast<std::size_t>(settings.n);
        if (n != 0 && count > std::numeric_limits<std::size_t>::max() / n)
            throw std::length_error("batch_nclosest: the query count times n is beyond any array");

        // Every row is allocated and filled before any thread starts.
        batch_nclosest_result result;
        result.query_count = count;
        result.n = n;
        result.filler_index = tree_->points.size();
        result.indices.assign(count * n, result.filler_index);
        result.squared_distances.assign(count * n, std::numeric_limits<float>::infinity());
        result.counts.assign(count, 0);
        if (count == 0 || n == 0) return result;

        const Quorix::detail::chunk_plan plan = Quorix::detail::plan_chunks(count, threads);
        const std::vector<std::size_t> order = detail::locality_order(
            locator_, plan, [queries](std::size_t q) -> const point_type& { return queries[q]; });

        std::uint64_t* const indices = result.indices.data();
        float* const squared_distances = result.squared_distances.data();
        std::uint64_t* const counts = result.counts.data();
        // A search appends at most n records (and, briefly, one more), never more than
        // the tree has points.
        const std::size_t scratch = std::min(n, searched.points.size()) + 1;
        Quorix::detail::run_chunks(plan, [&](std::size_t) {
            neighborhood<point_type> found;
            found.reserve(scratch);
            return [&, found = std::move(found), stack = TraversalStack<point_type>()](std::size_t, std::size_t begin,
                                                                                       std::size_t end) mutable {
                for (std::size_t i = begin; i < end; ++i) {
                    const std::size_t q = order[i];
                    found.clear();
                    search_one(searched, queries[q], settings, found, stack);
                    std::uint64_t* const row_indices = indices + q * n;
                    float* const row_distances = squared_distances + q * n;
                    for (std::size_t j = 0; j < found.size(); ++j) {
                        row_indices[j] = map_(found[j].index);
                        row_distances[j] = found[j].squared_distance;
                    }
                    counts[q] = found.size();
                }
            };
        });
        return result;
    }

    const Tree* tree_;
    detail::index_map map_;
    detail::leaf_locator<point_type> locator_;
    std::unique_ptr<approximate_state> approximate_;
};

}  // namespace Queries
}  // namespace Quorix

#endif
