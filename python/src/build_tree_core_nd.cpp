// The tree_core builder for Quorix::vectorNf points, all three split policies.
#include "typed_tree_core.hpp"

namespace quorix_python {

template std::unique_ptr<tree_core> build_typed_tree_core<Quorix::vectorNf>(const py::array&, std::size_t, split_policy,
                                                                            const Quorix::BuildOptions&);

}  // namespace quorix_python
