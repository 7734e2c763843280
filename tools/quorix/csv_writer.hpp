// Results as CSV rows "query,rank,index,squared_distance", written to standard output
// or to a file that appears only when complete: rows go to a temporary file beside
// the target, which is renamed over it at commit().
#ifndef QUORIX_TOOLS_CSV_WRITER_HPP
#define QUORIX_TOOLS_CSV_WRITER_HPP

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorix_tools {

// Output failures (cannot create, disk full): the message names the file.
class output_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends rows to a text buffer; one per thread, written out in query order.
class csv_rows {
public:
    static const char* header() noexcept { return "query,rank,index,squared_distance\n"; }

    void add(std::uint64_t query, std::uint64_t rank, std::uint64_t index, float squared_distance);
    const std::string& text() const noexcept { return text_; }
    // Hands the text over, leaving the rows empty.
    std::string take() noexcept { return std::move(text_); }
    void clear() noexcept { text_.clear(); }

private:
    std::string text_;
};

class output_file {
public:
    // "-" or "" is standard output.
    explicit output_file(const std::string& path);
    ~output_file();  // removes the temporary file unless committed
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    void write(const std::string& text);
    // The stream write() appends to, for output that must seek back (archives, headers
    // completed at the end); null once committed.
    std::FILE* stream() const noexcept { return file_; }
    // Flushes and, for a file, renames the temporary file over the target.
    void commit();

private:
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

}  // namespace quorix_tools

#endif
