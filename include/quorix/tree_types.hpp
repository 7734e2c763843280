// The tree types the library is compiled for, in one table from which everything else
// is derived: the explicit instantiations of the queries, the compile-time traits
// below, the type lists that code iterating over every tree type uses, and the check
// of the shared library's exported symbols (which reads the rows of this file).
//
//     static_assert(Quorix::is_tree_type<Quorix::vector3f, Quorix::BalancedSplitPolicy>);
//     if constexpr (Quorix::has_volume_handle<P, Policy>) { ... inside_volume<KdTree<P, Policy>> ... }
//
// A type outside the table compiles against the headers but finds no instantiation
// in the library when linked.
#ifndef QUORIX_TREE_TYPES_HPP
#define QUORIX_TREE_TYPES_HPP

#include <type_traits>

#include <quorix/kd_tree.hpp>
#include <quorix/split_policies.hpp>
#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>

// One row per (point type, split policy) pair: ROW(X, point type, policy, volume),
// where volume is 1 when the volume query handle is compiled for the tree type and 0
// when only the k-nearest searches are. X is passed through to ROW untouched.
// Keep one row per line in this form: the export check parses it.
#define QUORIX_TREE_TABLE(ROW, X)                                                  \
    ROW(X, ::Quorix::vector4f<2>, ::Quorix::BalancedSplitPolicy, 1)                \
    ROW(X, ::Quorix::vector4f<2>, ::Quorix::ApproximateBalancedSplitPolicy, 1)     \
    ROW(X, ::Quorix::vector4f<2>, ::Quorix::BalancedHighestVarianceSplitPolicy, 0) \
    ROW(X, ::Quorix::vector4f<3>, ::Quorix::BalancedSplitPolicy, 1)                \
    ROW(X, ::Quorix::vector4f<3>, ::Quorix::ApproximateBalancedSplitPolicy, 1)     \
    ROW(X, ::Quorix::vector4f<3>, ::Quorix::BalancedHighestVarianceSplitPolicy, 1) \
    ROW(X, ::Quorix::vectorNf, ::Quorix::BalancedSplitPolicy, 1)                   \
    ROW(X, ::Quorix::vectorNf, ::Quorix::ApproximateBalancedSplitPolicy, 1)        \
    ROW(X, ::Quorix::vectorNf, ::Quorix::BalancedHighestVarianceSplitPolicy, 1)

// X(point type, policy) for every tree type: the k-nearest searches exist for all.
#define QUORIX_FOR_EACH_TREE(X) QUORIX_TREE_TABLE(QUORIX_DETAIL_TREE_ROW, X)
// X(point type, policy) for every tree type with a volume query handle.
#define QUORIX_FOR_EACH_VOLUME_TREE(X) QUORIX_TREE_TABLE(QUORIX_DETAIL_VOLUME_TREE_ROW, X)

#define QUORIX_DETAIL_TREE_ROW(X, P, Policy, volume) X(P, Policy)
#define QUORIX_DETAIL_VOLUME_TREE_ROW(X, P, Policy, volume) QUORIX_DETAIL_VOLUME_TREE_ROW_##volume(X, P, Policy)
#define QUORIX_DETAIL_VOLUME_TREE_ROW_1(X, P, Policy) X(P, Policy)
#define QUORIX_DETAIL_VOLUME_TREE_ROW_0(X, P, Policy)

namespace Quorix {

// A list of types, to iterate over at compile time.
template <class... T>
struct type_list {};

namespace detail {

// What the table says about one (point type, policy) pair; pairs outside it are
// neither listed nor have a handle.
template <class P, class Policy>
struct tree_type_row {
    static constexpr bool listed = false;
    static constexpr bool volume_handle = false;
};

#define QUORIX_DETAIL_TRAIT_ROW(X, P, Policy, volume)   \
    template <>                                         \
    struct tree_type_row<P, Policy> {                   \
        static constexpr bool listed = true;            \
        static constexpr bool volume_handle = (volume); \
    };
QUORIX_TREE_TABLE(QUORIX_DETAIL_TRAIT_ROW, unused)
#undef QUORIX_DETAIL_TRAIT_ROW

// type_list<void, T...> without its leading void: the lists below are written with a
// comma before every element.
template <class List>
struct drop_first;
template <class First, class... Rest>
struct drop_first<type_list<First, Rest...>> {
    using type = type_list<Rest...>;
};

#define QUORIX_DETAIL_LIST_ELEMENT(P, Policy) , ::Quorix::KdTree<P, Policy>

}  // namespace detail

// True when the library is compiled for KdTree<P, Policy>.
template <class P, class Policy>
constexpr bool is_tree_type = detail::tree_type_row<P, Policy>::listed;

// True when the library has the volume query handle (inside_volume) for KdTree<P, Policy>.
template <class P, class Policy>
constexpr bool has_volume_handle = detail::tree_type_row<P, Policy>::volume_handle;

// Every tree type, and those with a volume query handle, as KdTree types in table order.
using tree_types = typename detail::drop_first<type_list<void QUORIX_FOR_EACH_TREE(QUORIX_DETAIL_LIST_ELEMENT)>>::type;
using volume_tree_types =
    typename detail::drop_first<type_list<void QUORIX_FOR_EACH_VOLUME_TREE(QUORIX_DETAIL_LIST_ELEMENT)>>::type;

#undef QUORIX_DETAIL_LIST_ELEMENT

}  // namespace Quorix

#endif
