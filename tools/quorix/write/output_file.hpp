// Where the results go: standard output, or a regular file that appears only when it
// is complete. The file is written as a temporary file beside it,
// "<file>.partial-XXXXXX", which commit() renames over it; until then the file keeps
// its old contents, and a run that fails or is interrupted (SIGINT, SIGTERM, SIGHUP,
// SIGPIPE) removes the temporary file. Only SIGKILL, or a crash, can leave one behind.
#ifndef QUORIX_TOOLS_WRITE_OUTPUT_FILE_HPP
#define QUORIX_TOOLS_WRITE_OUTPUT_FILE_HPP

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace quorix_tools {

// Output failures (cannot create, not a regular file, disk full): the message names the file.
class output_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class output_file {
public:
    // "-" (or "", the program's default when no file is named) is standard output. Any other path must name a regular
    // file or nothing yet: a directory, FIFO, device or socket is refused. A symbolic link is followed to the file it
    // names, which is replaced; the link stays. A replaced file keeps its permission bits and, where the process may
    // set them, its owner and group; a new file gets the permissions a plain create would give it.
    explicit output_file(const std::string& path);
    ~output_file();  // removes the temporary file unless committed
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    void write(const std::string& text);
    void write(const void* data, std::size_t size);
    // The stream write() appends to, for output that must seek back (archives, headers
    // completed at the end); null once committed.
    std::FILE* stream() const noexcept { return file_; }
    // For a file: starts writing what has been written so far to disk, without waiting
    // for it, so that commit()'s sync finds little left to do. write() calls it every
    // few megabytes; code that writes through stream() calls it itself.
    void write_behind();
    // Flushes and, for a file, syncs it and renames the temporary file over the target.
    void commit();

private:
    [[noreturn]] void fail(const std::string& what);

    std::string path_;       // as given, for messages
    std::string target_;     // the file replaced at commit(), symbolic links resolved
    std::string temporary_;  // empty for standard output
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    std::size_t unsynced_ = 0;  // bytes written through write() since the last write_behind()
};

}  // namespace quorix_tools

#endif
