// The split policies: tags naming the rule a tree was built with. They change neither
// the layout of a tree nor what a query does: every query behaves the same for all of
// them. Each policy's tag and its builder rule live in its own file under
// split_policies/; this table names them once for every layer above (the library's
// instantiations, the export check, the program and the Python package).
//
// A new policy: its file, its include below and one row of the table.
#ifndef QUORIX_SPLIT_POLICIES_HPP
#define QUORIX_SPLIT_POLICIES_HPP

#include <quorix/split_policies/approximate_balanced.hpp>
#include <quorix/split_policies/balanced.hpp>
#include <quorix/split_policies/highest_variance.hpp>

// One row per policy:
//     ROW(X, tag, name, alias, sphere search on vector4f<2>, on vector4f<3>, on vectorNf)
// `name` is the policy's one name in every front-end; `alias` an older spelling the
// program still accepts ("" for none). The last three columns are 1 where the library
// has the sphere search (the inside_volume handle) for that point type, 0 where it has
// only the k-nearest searches. X is passed through to ROW untouched. Keep one row per
// line in this form: the export check parses it.
#define QUORIX_SPLIT_POLICY_TABLE(ROW, X)                                                            \
    ROW(X, ::Quorix::BalancedSplitPolicy, "balanced", "", 1, 1, 1)                                   \
    ROW(X, ::Quorix::ApproximateBalancedSplitPolicy, "approximate_balanced", "approximate", 1, 1, 1) \
    ROW(X, ::Quorix::BalancedHighestVarianceSplitPolicy, "highest_variance", "variance", 0, 1, 1)

#endif
