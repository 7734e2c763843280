// The formats of the cloud files, and which one a file is in. The content decides
// where it can (a PLY, .npy, LAS or PCD magic, after gzip's when the file is
// compressed), the extension otherwise (case aside): .ply, .npy, .las, .laz and .pcd
// (also under .gz); anything else is text.
#ifndef QUORIX_TOOLS_READ_CLOUD_FORMAT_HPP
#define QUORIX_TOOLS_READ_CLOUD_FORMAT_HPP

#include <cstddef>
#include <string>

namespace quorix_tools {

enum class cloud_format { ply, npy, las, pcd, text };

// How many leading bytes format_of() looks at.
constexpr std::size_t format_magic_size = 8;

// `head` holds the file's first bytes (up to format_magic_size; fewer only when the
// file is that short), already inflated; `name` gives the extension.
cloud_format format_of(const std::string& name, const char* head, std::size_t size);

// The format's name in messages and summaries: "PLY", ".npy", "text".
const char* format_name(cloud_format format) noexcept;

}  // namespace quorix_tools

#endif
