// Calls each of the library's exported entries through the shared library and checks
// a few results against brute force: the k-nearest searches for every tree type, the
// volume handle's five members for every tree type that has one, and the small
// classes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include <quorix/quorix.hpp>
#include <quorix/tree_types.hpp>

namespace {

// Counts failed checks for the whole run. Each tree type builds a grid, computes every distance by
// brute force and compares the searches with it, and the small classes are checked last. A failed
// check only prints and adds one here, so later checks still run and one run reports them all;
// main turns a non-zero count into exit code 1.
int failures = 0;

void check(bool ok, const char* what, const char* tree) {
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s (%s)\n", what, tree);
    }
}

// Reads i as a number in base side, lowest digit on the first axis: with side 5, i = 62 gives 2,
// then 12 % 5 = 2, then 2, so (2, 2, 2). Indices below side^dimension therefore give distinct
// points.
template <class P>
P grid_point(std::size_t dimension, std::size_t i, std::size_t side) {
    P p;
    // The N-D vector takes its dimension at run time, so it must be sized before its coordinates
    // are written.
    if constexpr (std::is_same<P, Quorix::vectorNf>::value) p = P(dimension);
    for (std::size_t k = 0; k < dimension; ++k, i /= side) p[k] = static_cast<float>(i % side);
    return p;
}

// Every point of a small integer grid; the query stands on one of them, so ties abound.
template <class P, class Policy>
void exercise(const char* name, std::size_t dimension, std::size_t side) {
    std::size_t count = 1;
    for (std::size_t k = 0; k < dimension; ++k) count *= side;
    std::vector<P> points;
    for (std::size_t i = 0; i < count; ++i) points.push_back(grid_point<P>(dimension, i, side));
    const auto tree = Quorix::build_tree<Policy>(points, 4);
    // With an odd side this is the grid's middle: 81 / 2 = 40 is (4, 4) on the 9 by 9 grid.
    const std::size_t centre_index = count / 2;
    const P query = points[centre_index];

    // Stays in point order, because the sphere check looks distances up by index; the sorted copy
    // gives the expected distance at each rank.
    std::vector<float> all;
    for (const P& p : points) all.push_back(Quorix::distance_squared(query, p));
    std::vector<float> sorted = all;
    std::sort(sorted.begin(), sorted.end());

    Quorix::Queries::nclosest::options options(6);
    Quorix::Queries::neighborhood<P> exact;
    Quorix::TraversalStack<P> stack;
    Quorix::Queries::nclosest::search_exact(tree, query, options, exact, stack);
    // Only the first index is predictable, since no other grid point lies at distance 0. Later
    // ranks may be tied, so they are compared by distance alone.
    bool ok = exact.size() == 6 && stack.empty() && exact[0].index == centre_index && exact[0].squared_distance == 0.0f;
    // Testing ok first keeps a result of the wrong size from being indexed.
    for (std::size_t i = 0; ok && i < exact.size(); ++i)
        ok = exact[i].squared_distance == sorted[i] && exact[i].point == &tree.points[exact[i].index];
    check(ok, "search_exact", name);

    Quorix::Queries::neighborhood<P> approx;
    Quorix::Queries::nclosest::search_approx(tree, query, options, approx);
    // The default epsilon of 0 and unlimited leaves leave nothing to approximate, so the distances
    // must equal the exact ones.
    ok = approx.size() == exact.size();
    for (std::size_t i = 0; ok && i < approx.size(); ++i) ok = approx[i].squared_distance == exact[i].squared_distance;
    check(ok, "search_approx", name);

    if constexpr (Quorix::has_sphere_search<P, Policy>) {
        using Handle = Quorix::Queries::inside_volume<Quorix::KdTree<P, Policy>>;
        // Radius 1 is its own square, so squared distances compare with 1 directly; points on the
        // surface count as inside.
        const Tessary::Solids::Sphere<P> sphere(query, 1.0f);
        std::size_t inside = 0;
        for (float s : all) inside += s <= 1.0f ? 1 : 0;

        Handle first(tree);
        Handle second(first);  // copy constructor
        // Heap objects let the lifetimes end at chosen points: the third handle before the second
        // one searches, the copied tree only after that search.
        auto* other_tree = new Quorix::KdTree<P, Policy>(tree);
        auto* third = new Handle(*other_tree);
        second = *third;  // copy assignment: now searches the copy
        delete third;     // destructor; `second` keeps the workspace
        Quorix::Queries::neighborhood<P> found;
        first.search(sphere, found);
        bool same_tree = found.size() == inside;
        // Volume records must carry a squared distance of 0, so the real distance comes from the
        // brute-force list.
        for (const auto& r : found)
            same_tree =
                same_tree && r.squared_distance == 0.0f && r.point == &tree.points[r.index] && all[r.index] <= 1.0f;
        check(same_tree, "inside_volume search", name);
        // Emptied so that the first search's records cannot enter the second count.
        found.clear();
        second.search(sphere, found);
        bool copied_tree = found.size() == inside;
        // Both trees hold equal points, so only the address shows which one was searched.
        for (const auto& r : found) copied_tree = copied_tree && r.point == &other_tree->points[r.index];
        check(copied_tree, "inside_volume copy and assignment", name);
        delete other_tree;
    }
}

// Every tree type of the library's table: 2-D and 3-D grids in the four-float points,
// a 4-D one in the N-D vector.
template <class... Trees>
void exercise_all(Quorix::type_list<Trees...>) {
    // The tag carries the tree type without building a tree.
    auto one = [](auto tag) {
        using Tree = typename decltype(tag)::type;
        using P = typename Tree::point_type;
        const bool n_d = std::is_same<P, Quorix::vectorNf>::value;
        const std::size_t dimension = n_d ? 4 : std::is_same<P, Quorix::vector2f>::value ? 2 : 3;
        const std::size_t side = dimension == 2 ? 9 : dimension == 3 ? 5 : 3;
        const std::string name = std::string(n_d              ? "vectorNf"
                                             : dimension == 2 ? "vector2f"
                                                              : "vector3f") +
                                 ", " + Quorix::split_policy_name<typename Tree::split_policy>;
        exercise<P, typename Tree::split_policy>(name.c_str(), dimension, side);
    };
    (one(Quorix::type_tag<Trees>{}), ...);
}

}  // namespace

int main() {
    exercise_all(Quorix::tree_types{});

    {
        Quorix::Empty a;  // constructor
        Quorix::Empty b;
        check(&(a = b) == &a, "Empty copy assignment returns its target", "Empty");
    }  // destructor

    Quorix::Queries::nclosest first;
    const Quorix::Queries::nclosest second;
    check(&(first = second) == &first, "nclosest copy assignment returns its target", "nclosest");

    Quorix::Queries::nclosest::options a(3);
    check(a.n == 3 && a.epsilon == 0.0f && a.max_leaves == UINT64_MAX && a.max_distance == 18446742974197923840.0f,
          "options defaults", "options");
    // Every field differs from its value in a, so an assignment that missed one would show.
    Quorix::Queries::nclosest::options b(9);
    b.max_distance = 2.5f;
    b.epsilon = 0.25f;
    b.max_leaves = 7;
    check(&(a = b) == &a && a.n == 9 && a.max_distance == 2.5f && a.epsilon == 0.25f && a.max_leaves == 7,
          "options copy assignment", "options");

    if (failures) return 1;
    std::printf("every entry called\n");
    return 0;
}
