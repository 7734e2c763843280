// The tree_core builders for 3-D points (Quorix::vector3f), also those that serve 2-D
// clouds with z = 0: one per policy of the table that has the sphere search for them.
#include "typed_tree_core.hpp"

namespace quorix_python {

QUORIX_PYTHON_BUILDERS_3D

}  // namespace quorix_python
