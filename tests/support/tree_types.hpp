// The library's tree types as gtest type lists, all taken from the one table in
// quorix/tree_types.hpp, and a compile-time loop over a type list.
#ifndef QUORIX_TESTS_SUPPORT_TREE_TYPES_HPP
#define QUORIX_TESTS_SUPPORT_TREE_TYPES_HPP

#include <type_traits>

#include <gtest/gtest.h>

#include <quorix/tree_types.hpp>

namespace quorix_test {

namespace detail {

template <class List>
struct as_gtest_types;
template <class... T>
struct as_gtest_types<Quorix::type_list<T...>> {
    using type = ::testing::Types<T...>;
};

template <class T, class List>
struct contains;
template <class T, class... U>
struct contains<T, Quorix::type_list<U...>> : std::disjunction<std::is_same<T, U>...> {};

template <class List, class T>
struct append;
template <class... U, class T>
struct append<Quorix::type_list<U...>, T> {
    using type = Quorix::type_list<U..., T>;
};

// The point types of a list of trees, each once, in order of first appearance.
template <class Found, class Trees>
struct point_types_of;
template <class Found>
struct point_types_of<Found, Quorix::type_list<>> {
    using type = Found;
};
template <class Found, class Tree, class... Rest>
struct point_types_of<Found, Quorix::type_list<Tree, Rest...>> {
    using P = typename Tree::point_type;
    using type = typename point_types_of<
        typename std::conditional<contains<P, Found>::value, Found, typename append<Found, P>::type>::type,
        Quorix::type_list<Rest...>>::type;
};

// The trees of a list whose point type is P.
template <class P, class Found, class Trees>
struct trees_over;
template <class P, class Found>
struct trees_over<P, Found, Quorix::type_list<>> {
    using type = Found;
};
template <class P, class Found, class Tree, class... Rest>
struct trees_over<P, Found, Quorix::type_list<Tree, Rest...>> {
    using type = typename trees_over<P,
                                     typename std::conditional<std::is_same<typename Tree::point_type, P>::value,
                                                               typename append<Found, Tree>::type, Found>::type,
                                     Quorix::type_list<Rest...>>::type;
};

}  // namespace detail

// Every tree type (KdTree<P, Policy>), for TYPED_TEST_SUITE.
using AllTrees = detail::as_gtest_types<Quorix::tree_types>::type;
// Every tree type with the sphere search.
using SphereTrees = detail::as_gtest_types<Quorix::sphere_tree_types>::type;
// Every point type of the table.
using PointList = detail::point_types_of<Quorix::type_list<>, Quorix::tree_types>::type;
using PointTypes = detail::as_gtest_types<PointList>::type;
// Every tree type over points of type P, one per policy.
template <class P>
using TreesOver = typename detail::trees_over<P, Quorix::type_list<>, Quorix::tree_types>::type;

using Quorix::type_tag;

// Calls fn(type_tag<T>{}) for every T of the list, in order.
template <class... T, class Fn>
void for_each_type(Quorix::type_list<T...>, Fn&& fn) {
    (fn(type_tag<T>{}), ...);
}

}  // namespace quorix_test

#endif
