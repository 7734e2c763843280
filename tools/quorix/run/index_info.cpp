/*
 * Renders one saved tree header in two forms, aligned lines for reading and a single-line JSON
 * object. Both combine what the index itself states with the settings saved beside the tree. An
 * empty saved_by marks those settings as not recorded, and the leaf size is then reported as
 * unknown instead of showing the default held in the structure.
 */
#include "run/index_info.hpp"

#include "run/json_text.hpp"

namespace quorix_tools {
namespace {

// Takes a zero-based axis below the dimension: axis 1 is "y" in 3 dimensions but "2" in 5, where
// the numbering starts at one.
std::string axis_name(std::size_t c, std::size_t dimension) {
    return dimension <= 3 ? std::string(1, "xyz"[c]) : std::to_string(c + 1);
}

}  // namespace

std::string index_info_text(const saved_tree_header& h) {
    const Quorix::IndexFileInfo& info = h.info;
    const index_settings& s = h.settings;
    std::string out;
    out += "file        " + h.path + "\n";
    out += "format      Quorix index, version " + std::to_string(info.format_version) + "\n";
    out += "points      " + std::to_string(info.point_count) + "\n";
    // The cloud's dimension and the stored point type are shown together because they can differ:
    // save_index may hold a 2-D cloud as 3-D points with z = 0.
    out += "dimension   " + std::to_string(h.dimension) + " (held as " + info.point_type + ")\n";
    out += "policy      " + info.policy + "\n";
    out += "child order " + info.child_order + "\n";
    out += "leaf size   " + (s.saved_by.empty() ? std::string("not recorded") : std::to_string(s.leaf_size)) + "\n";
    if (!s.origin.empty()) {
        // One space shorter than the other labels, since each coordinate brings its own leading
        // space.
        out += "origin     ";
        for (std::size_t c = 0; c < s.origin.size(); ++c)
            out += " " + axis_name(c, h.dimension) + " " + double_text(s.origin[c]);
        out += " (subtracted from every coordinate, the query points' too)\n";
    }
    if (s.periodic) out += "box         periodic (the quorix program cannot query this tree)\n";
    out += "nodes       " + std::to_string(info.inner_nodes) + " inner, " + std::to_string(info.leaves) + " leaves; " +
           (info.wide_links ? "64" : "32") + "-bit links\n";
    out += "size        " + std::to_string(info.file_bytes) + " bytes\n";
    // Without a known saver, the byte count still tells an index with no metadata from one whose
    // metadata was not recognised.
    out +=
        "saved by    " +
        (s.saved_by.empty() ? "unknown (" + std::to_string(info.metadata.size()) + " bytes of metadata)" : s.saved_by) +
        "\n";
    return out;
}

// Keeps the keys the same from file to file, with null for an unrecorded leaf size or saver,
// except that "origin" is left out when there is none. Its fragment therefore carries its own
// leading comma. Unlike the text form, "periodic" is written even when false.
std::string index_info_json(const saved_tree_header& h) {
    const Quorix::IndexFileInfo& info = h.info;
    const index_settings& s = h.settings;
    const bool recorded = !s.saved_by.empty();
    return "{\"file\": " + json_string(h.path) +
           ", \"format\": \"Quorix index\", \"format_version\": " + std::to_string(info.format_version) +
           ", \"points\": " + std::to_string(info.point_count) + ", \"dimension\": " + std::to_string(h.dimension) +
           ", \"point_type\": " + json_string(info.point_type) + ", \"policy\": " + json_string(info.policy) +
           ", \"child_order\": " + json_string(info.child_order) +
           ", \"leaf_size\": " + (recorded ? std::to_string(s.leaf_size) : std::string("null")) +
           (s.origin.empty() ? std::string() : ", \"origin\": " + json_doubles(s.origin)) +
           ", \"periodic\": " + (s.periodic ? "true" : "false") +
           ", \"inner_nodes\": " + std::to_string(info.inner_nodes) + ", \"leaves\": " + std::to_string(info.leaves) +
           ", \"wide_links\": " + (info.wide_links ? "true" : "false") +
           ", \"file_bytes\": " + std::to_string(info.file_bytes) +
           ", \"saved_by\": " + (recorded ? json_string(s.saved_by) : std::string("null")) + "}\n";
}

}  // namespace quorix_tools
