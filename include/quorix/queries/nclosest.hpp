// The k-nearest-neighbour queries.
//
// Both searches append at most `n` records, in ascending squared distance, behind
// whatever the neighborhood already holds; records of equal squared distance stand in
// the order in which the search reached their points. Only points strictly closer
// than `max_distance` qualify. The query bodies are compiled into the shared library
// for every supported (point type, split policy) pair; this header only declares them.
#ifndef QUORIX_QUERIES_NCLOSEST_HPP
#define QUORIX_QUERIES_NCLOSEST_HPP

#include <cstdint>

#include <quorix/export/api.hpp>
#include <quorix/queries/neighbor.hpp>
#include <quorix/traversal_stack.hpp>

namespace Quorix {
namespace Queries {

class QUORIX_API nclosest {
public:
    // Settings of the k-nearest searches.
    struct QUORIX_API options {
        // n neighbours wanted; max_distance is the square root of the largest finite
        // float, 2^64 - 2^40 (every finite squared distance below FLT_MAX qualifies),
        // epsilon 0, max_leaves the largest 64-bit value (no budget). Exported.
        explicit options(std::uint64_t n);
        options(const options&) = default;
        // Copies all four fields and returns *this. Exported.
        options& operator=(const options& other);

        float max_distance;        // search radius; only its square is used
        std::uint64_t n;           // number of neighbours wanted
        float epsilon;             // search_approx: approximation factor, 0 for exact distances
        std::uint64_t max_leaves;  // search_approx: leaf budget, consulted once n candidates are known
    };

    nclosest() = default;
    nclosest(const nclosest&) = default;
    // The class holds no data: assigning does nothing and returns *this. Exported.
    nclosest& operator=(const nclosest& other);

    // Exact k-nearest search: a depth-first branch-and-bound walk on the caller's
    // stack, which must be empty and is left empty. Allocates only to grow `result`
    // and `stack`. Exported for every (point type, split policy) tree. Throws std::bad_alloc, or
    // std::length_error("vector<T> too long"), when `result` or the stack cannot grow;
    // `result` then holds its earlier records followed by this call's records placed
    // so far, and the stack holds the entries not yet processed.
    template <class Tree>
    static void search_exact(const Tree& tree, const typename Tree::point_type& query, const options& settings,
                             neighborhood<typename Tree::point_type>& result,
                             TraversalStack<typename Tree::point_type>& stack);

    // Approximate k-nearest search by best-bin-first priority search. With default
    // settings it returns the same squared distances as search_exact; with epsilon > 0
    // the n-th squared distance is at most (1 + epsilon) times the true one; a finite
    // max_leaves ends the search once that many leaves were scanned and n candidates
    // are known. Its node queue, and for n above 32 an array of n records, are
    // allocated per call and released before it returns. Exported for every
    // (point type, split policy) tree. Throws std::length_error("vector<T> too long")
    // for an n beyond any vector's size, and std::bad_alloc, before reading any node;
    // a failure while searching appends nothing, one while appending the results
    // keeps the records appended before it.
    template <class Tree>
    static void search_approx(const Tree& tree, const typename Tree::point_type& query, const options& settings,
                              neighborhood<typename Tree::point_type>& result);
};

}  // namespace Queries
}  // namespace Quorix

#endif
