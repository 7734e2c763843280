// quorix info on an index file: what its header says (point type, dimension, policy,
// child order, counts, version, size) and the settings saved beside the tree (leaf
// size, origin), on one screen or as JSON.
#ifndef QUORIX_TOOLS_RUN_INDEX_INFO_HPP
#define QUORIX_TOOLS_RUN_INDEX_INFO_HPP

#include <string>

#include "run/saved_tree.hpp"

namespace quorix_tools {

std::string index_info_text(const saved_tree_header& header);
std::string index_info_json(const saved_tree_header& header);

}  // namespace quorix_tools

#endif
