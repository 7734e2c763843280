// The tree_core builders for 2-D points (Quorix::vector2f), one per policy of the table
// that has the sphere search for them.
#include "typed_tree_core.hpp"

namespace quorix_python {

QUORIX_PYTHON_BUILDERS_2D

}  // namespace quorix_python
