// The tree_core builders for N-D points (Quorix::vectorNf), one per policy of the table
// that has the sphere search for them.
#include "typed_tree_core.hpp"

namespace quorix_python {

QUORIX_PYTHON_BUILDERS_ND

}  // namespace quorix_python
