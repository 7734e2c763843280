// The tree types the library is compiled for, derived from the split-policy table
// (split_policies.hpp) and the three point types: everything else comes from here,
// the explicit instantiations of the queries, the compile-time traits and type lists
// below, the export check, and with_tree_type, the one dispatch from a run-time
// dimension and policy name to a tree type.
//
//     static_assert(Quorix::is_tree_type<Quorix::vector3f, Quorix::BalancedSplitPolicy>);
//     if constexpr (Quorix::has_sphere_search<P, Policy>) { ... inside_volume<KdTree<P, Policy>> ... }
//     Quorix::with_tree_type(dimension, "balanced", Quorix::tree_needs::sphere_search, [&](auto tree) {
//         using Tree = typename decltype(tree)::type;  // KdTree<P, Policy>
//         ...
//     });
//
// A type outside the table compiles against the headers but finds no instantiation
// in the library when linked.
#ifndef QUORIX_TREE_TYPES_HPP
#define QUORIX_TREE_TYPES_HPP

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>
#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>

// ROW(X, point type, policy, sphere search) for every tree type: the point types in
// the order vector4f<2>, vector4f<3>, vectorNf under each policy of the policy table,
// with that row's sphere-search column. X is passed through to ROW untouched.
#define QUORIX_TREE_TABLE(ROW, X) QUORIX_SPLIT_POLICY_TABLE(QUORIX_DETAIL_TREES_OF_POLICY, (ROW, X))

#define QUORIX_DETAIL_FIRST(a, b) a
#define QUORIX_DETAIL_SECOND(a, b) b
#define QUORIX_DETAIL_TREES_OF_POLICY(RX, Policy, name, alias, sphere2, sphere3, sphereN)   \
    QUORIX_DETAIL_FIRST RX(QUORIX_DETAIL_SECOND RX, ::Quorix::vector4f<2>, Policy, sphere2) \
    QUORIX_DETAIL_FIRST RX(QUORIX_DETAIL_SECOND RX, ::Quorix::vector4f<3>, Policy, sphere3) \
    QUORIX_DETAIL_FIRST RX(QUORIX_DETAIL_SECOND RX, ::Quorix::vectorNf, Policy, sphereN)

// X(point type, policy) for every tree type: the k-nearest searches exist for all.
#define QUORIX_FOR_EACH_TREE(X) QUORIX_TREE_TABLE(QUORIX_DETAIL_TREE_ROW, X)
// X(point type, policy) for every tree type with the sphere search.
#define QUORIX_FOR_EACH_SPHERE_TREE(X) QUORIX_TREE_TABLE(QUORIX_DETAIL_SPHERE_TREE_ROW, X)

#define QUORIX_DETAIL_TREE_ROW(X, P, Policy, sphere) X(P, Policy)
#define QUORIX_DETAIL_SPHERE_TREE_ROW(X, P, Policy, sphere) QUORIX_DETAIL_SPHERE_TREE_ROW_##sphere(X, P, Policy)
#define QUORIX_DETAIL_SPHERE_TREE_ROW_1(X, P, Policy) X(P, Policy)
#define QUORIX_DETAIL_SPHERE_TREE_ROW_0(X, P, Policy)

namespace Quorix {

// A list of types, to iterate over at compile time.
template <class... T>
struct type_list {};

// A type passed as a value, for generic lambdas: `typename decltype(tag)::type`.
template <class T>
struct type_tag {
    using type = T;
};

namespace detail {

// What the tables say about one (point type, policy) pair; pairs outside them are
// neither listed nor have the sphere search.
template <class P, class Policy>
struct tree_type_row {
    static constexpr bool listed = false;
    static constexpr bool sphere_search = false;
};

#define QUORIX_DETAIL_TRAIT_ROW(X, P, Policy, sphere)   \
    template <>                                         \
    struct tree_type_row<P, Policy> {                   \
        static constexpr bool listed = true;            \
        static constexpr bool sphere_search = (sphere); \
    };
QUORIX_TREE_TABLE(QUORIX_DETAIL_TRAIT_ROW, unused)
#undef QUORIX_DETAIL_TRAIT_ROW

template <class Policy>
struct policy_row;
#define QUORIX_DETAIL_POLICY_ROW(X, Policy, policy_name, policy_alias, sphere2, sphere3, sphereN) \
    template <>                                                                                   \
    struct policy_row<Policy> {                                                                   \
        static constexpr const char* name = policy_name;                                          \
        static constexpr const char* alias = policy_alias;                                        \
    };
QUORIX_SPLIT_POLICY_TABLE(QUORIX_DETAIL_POLICY_ROW, unused)
#undef QUORIX_DETAIL_POLICY_ROW

// type_list<void, T...> without its leading void: the lists below are written with a
// comma before every element.
template <class List>
struct drop_first;
template <class First, class... Rest>
struct drop_first<type_list<First, Rest...>> {
    using type = type_list<Rest...>;
};

#define QUORIX_DETAIL_TREE_ELEMENT(P, Policy) , ::Quorix::KdTree<P, Policy>
#define QUORIX_DETAIL_POLICY_ELEMENT(X, Policy, name, alias, sphere2, sphere3, sphereN) , Policy

// The dimension counts a point type can hold: vector4f<N> holds N coordinates, and
// N = 3 also a 2-D point with z = 0 (adding 0 changes no squared distance, so its
// searches give bit-identical results); the N-D vector holds any count.
template <class P>
struct dimension_range;
template <std::size_t N>
struct dimension_range<vector4f<N>> {
    static constexpr bool holds(std::size_t dimension) noexcept { return dimension >= 2 && dimension <= N; }
};
template <>
struct dimension_range<vectorNf> {
    static constexpr bool holds(std::size_t) noexcept { return true; }
};

}  // namespace detail

// True when the library is compiled for KdTree<P, Policy>.
template <class P, class Policy>
constexpr bool is_tree_type = detail::tree_type_row<P, Policy>::listed;

// True when the library has the sphere search (the inside_volume handle) for KdTree<P, Policy>.
template <class P, class Policy>
constexpr bool has_sphere_search = detail::tree_type_row<P, Policy>::sphere_search;

// The policy's one name ("balanced", ...), as the program and the Python package spell it.
template <class Policy>
constexpr const char* split_policy_name = detail::policy_row<Policy>::name;

// Every tree type, those with the sphere search, and every policy, in table order.
using tree_types = typename detail::drop_first<type_list<void QUORIX_FOR_EACH_TREE(QUORIX_DETAIL_TREE_ELEMENT)>>::type;
using sphere_tree_types =
    typename detail::drop_first<type_list<void QUORIX_FOR_EACH_SPHERE_TREE(QUORIX_DETAIL_TREE_ELEMENT)>>::type;
using split_policy_types =
    typename detail::drop_first<type_list<void QUORIX_SPLIT_POLICY_TABLE(QUORIX_DETAIL_POLICY_ELEMENT, unused)>>::type;

#undef QUORIX_DETAIL_TREE_ELEMENT
#undef QUORIX_DETAIL_POLICY_ELEMENT

// What a caller needs of a tree type beyond the k-nearest searches, which all have.
enum class tree_needs { nearest, sphere_search };

// The policy a cloud of `dimension` coordinates is built with when the caller names
// none: balanced up to 3-D, highest variance above (where the widest dimension is
// often a poor cut; docs/guide.md has the measurements).
inline const char* default_split_policy(std::size_t dimension) noexcept {
    return dimension > 3 ? split_policy_name<BalancedHighestVarianceSplitPolicy>
                         : split_policy_name<BalancedSplitPolicy>;
}

inline std::string split_policy_names();

namespace detail {

// Calls fn(type_tag<Policy>{}) for every policy of the table, in order.
template <class Fn, class... Policies>
void for_each_policy(Fn&& fn, type_list<Policies...>) {
    (fn(type_tag<Policies>{}), ...);
}

inline bool names_policy(const std::string& text, const char* name, const char* alias) noexcept {
    return text == name || (*alias != '\0' && text == alias);
}

template <class Policy, class Call>
bool dispatch_point_type(std::size_t, tree_needs, Call&, type_list<>) {
    return false;
}

// Calls call(type_tag<KdTree<P, Policy>>{}) for the first point type P of the list that
// holds `dimension` and, under `Policy`, offers what `needs` asks for.
template <class Policy, class Call, class P, class... Rest>
bool dispatch_point_type(std::size_t dimension, tree_needs needs, Call& call, type_list<P, Rest...>) {
    const bool serves =
        dimension_range<P>::holds(dimension) && (needs != tree_needs::sphere_search || has_sphere_search<P, Policy>);
    if (!serves) return dispatch_point_type<Policy>(dimension, needs, call, type_list<Rest...>{});
    call(type_tag<KdTree<P, Policy>>{});
    return true;
}

template <class Call>
void dispatch_tree_type(std::size_t dimension, const std::string& policy, tree_needs needs, Call& call) {
    bool named = false, served = false;
    for_each_policy(
        [&](auto tag) {
            using Policy = typename decltype(tag)::type;
            if (named || !names_policy(policy, policy_row<Policy>::name, policy_row<Policy>::alias)) return;
            named = true;
            served =
                dispatch_point_type<Policy>(dimension, needs, call, type_list<vector4f<2>, vector4f<3>, vectorNf>{});
        },
        split_policy_types{});
    if (!named) throw std::invalid_argument("unknown split policy \"" + policy + "\" (" + split_policy_names() + ")");
    if (!served)
        throw std::invalid_argument("no tree type of the policy \"" + policy + "\" serves " +
                                    std::to_string(dimension) + "-D points with the searches asked for");
}

}  // namespace detail

// The policies' names, "a, b or c", for messages.
inline std::string split_policy_names() {
    std::string names;
    std::size_t left = 0;
    detail::for_each_policy([&](auto) { ++left; }, split_policy_types{});
    detail::for_each_policy(
        [&](auto tag) {
            names += names.empty() ? "" : (--left == 1 ? " or " : ", ");
            names += split_policy_name<typename decltype(tag)::type>;
        },
        split_policy_types{});
    return names;
}

// True when `name` is a policy's name or alias.
inline bool is_split_policy_name(const std::string& name) {
    bool found = false;
    detail::for_each_policy(
        [&](auto tag) {
            using Policy = typename decltype(tag)::type;
            found = found ||
                    detail::names_policy(name, detail::policy_row<Policy>::name, detail::policy_row<Policy>::alias);
        },
        split_policy_types{});
    return found;
}

// Calls fn(type_tag<KdTree<P, Policy>>{}) for the tree type that serves a cloud of
// `dimension` coordinates built with the policy named `policy` (its name or its
// alias; see split_policies.hpp), and returns what fn returns (the same type for every
// tree type). P is the first of vector4f<2>, vector4f<3>, vectorNf that holds the
// dimension and has, under that policy, what `needs` asks for: so a 2-D cloud whose
// policy has no 2-D sphere search is served by 3-D points with z = 0, whose results
// are bit-identical. The caller fills the points accordingly (point_traits::make
// gives zeroed points). Throws std::invalid_argument for an unknown policy name.
template <class Fn>
auto with_tree_type(std::size_t dimension, const std::string& policy, tree_needs needs, Fn&& fn)
    -> decltype(fn(type_tag<KdTree<vectorNf, BalancedSplitPolicy>>{})) {
    using Result = decltype(fn(type_tag<KdTree<vectorNf, BalancedSplitPolicy>>{}));
    if constexpr (std::is_void<Result>::value) {
        auto call = [&fn](auto tree) { fn(tree); };
        detail::dispatch_tree_type(dimension, policy, needs, call);
    } else {
        std::optional<Result> result;
        auto call = [&fn, &result](auto tree) { result.emplace(fn(tree)); };
        detail::dispatch_tree_type(dimension, policy, needs, call);
        return std::move(*result);
    }
}

}  // namespace Quorix

#endif
