// How the demo answers one query: one thread's means of running any of the three
// searches, with its own traversal stack and its own volume handle, so that threads
// share nothing but the tree.
#ifndef QUORIX_TOOLS_DEMO_SEARCHER_HPP
#define QUORIX_TOOLS_DEMO_SEARCHER_HPP

#include <type_traits>

#include <quorix/queries/inside_volume.hpp>
#include <quorix/quorix.hpp>
#include <quorix/tree_types.hpp>

namespace quorix_tools {

// The searches the demo times.
enum class search_kind { exact, approximate, sphere };

template <class Tree>
constexpr bool has_sphere_search = Quorix::has_sphere_search<typename Tree::point_type, typename Tree::split_policy>;

struct no_sphere_search {
    template <class Tree>
    explicit no_sphere_search(const Tree&) {}
};

template <class Tree>
class searcher {
public:
    using point_type = typename Tree::point_type;

    searcher(const Tree& tree, search_kind kind, const Quorix::Queries::nclosest::options& options, float radius)
        : tree_(tree), kind_(kind), options_(options), radius_(radius), volume_(tree) {}

    void operator()(const point_type& query, Quorix::Queries::neighborhood<point_type>& result) {
        namespace Queries = Quorix::Queries;
        switch (kind_) {
            case search_kind::exact: Queries::nclosest::search_exact(tree_, query, options_, result, stack_); return;
            case search_kind::approximate: Queries::nclosest::search_approx(tree_, query, options_, result); return;
            case search_kind::sphere:
                if constexpr (has_sphere_search<Tree>) {
                    volume_.search(Tessary::Solids::Sphere<point_type>(query, radius_), result);
                    // The sphere search records no distances: measure them for the output.
                    for (auto& record : result)
                        record.squared_distance = Quorix::distance_squared(query, *record.point);
                }
                return;
        }
    }

private:
    const Tree& tree_;
    search_kind kind_;
    Quorix::Queries::nclosest::options options_;
    float radius_;
    Quorix::TraversalStack<point_type> stack_;
    typename std::conditional<has_sphere_search<Tree>, Quorix::Queries::inside_volume<Tree>, no_sphere_search>::type
        volume_;
};

}  // namespace quorix_tools

#endif
