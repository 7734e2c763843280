// The formats of the cloud files, and which one a file is in. The content decides
// where it can (a PLY or .npy magic, after gzip's when the file is compressed), the
// extension otherwise: .ply and .npy (also under .gz), anything else is text.
#ifndef QUORIX_TOOLS_READ_CLOUD_FORMAT_HPP
#define QUORIX_TOOLS_READ_CLOUD_FORMAT_HPP

#include <string>

namespace quorix_tools {

enum class cloud_format { ply, npy, text };

// `bytes` is the file's content, already inflated; `name` gives the extension.
cloud_format format_of(const std::string& name, const std::string& bytes);

}  // namespace quorix_tools

#endif
