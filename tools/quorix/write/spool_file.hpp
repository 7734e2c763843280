// A nameless temporary file for data that must wait its turn in the output: it has no
// name from the start (or loses it at once where the system cannot create it
// nameless), so nothing is left behind however the program ends, and its bytes live
// on disk rather than in memory.
#ifndef QUORIX_TOOLS_WRITE_SPOOL_FILE_HPP
#define QUORIX_TOOLS_WRITE_SPOOL_FILE_HPP

#include <cstdint>
#include <functional>
#include <string>

namespace quorix_tools {

class spool_file {
public:
    // In `directory`, beside the output, where there is room for it. Throws output_error.
    explicit spool_file(const std::string& directory);
    ~spool_file();
    spool_file(const spool_file&) = delete;
    spool_file& operator=(const spool_file&) = delete;

    // Appends. Throws output_error.
    void write(const std::string& bytes);
    std::uint64_t size() const noexcept { return size_; }
    // Calls each(data, length) for the whole contents, front to back, in blocks.
    void read_back(const std::function<void(const char*, std::size_t)>& each) const;

private:
    [[noreturn]] void fail(const std::string& what) const;

    std::string directory_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace quorix_tools

#endif
