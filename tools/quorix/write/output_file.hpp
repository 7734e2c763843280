// Where the results go: standard output, or a regular file that appears only when it
// is complete.
//
// The file is made nameless (O_TMPFILE) in the target's directory when the first byte
// is written, and gets its name only at commit(): written and synced, it is linked in
// through /proc/self/fd under the target's name when there is no file there, or under
// a temporary name that is then renamed over the old file. Until then the target keeps
// its old contents, and a run that ends in any way, SIGKILL included, leaves nothing
// behind (short of being killed in the instant between the link and the rename).
//
// Where the file system refuses nameless files (or /proc is not mounted), the file is
// made under a temporary name beside the target, "<file>.partial-XXXXXX", which
// commit() renames over it; a run that fails or is interrupted by a signal that can
// be caught removes it, and only SIGKILL or a crash can leave it behind. Setting
// QUORIX_OUTPUT_TEMPORARY=named in the environment chooses this way everywhere.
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

// Sets the process up for writing outputs: a file size limit (ulimit -f) makes a write
// fail like a full disk instead of ending the program with SIGXFSZ. Called once, first.
void prepare_output_signals();

class output_file {
public:
    // "-" (or "", the program's default when no file is named) is standard output. Any
    // other path must name a regular file or nothing yet: a directory, FIFO, device or
    // socket is refused. A symbolic link is followed to the file it names, which is
    // replaced; the link stays. The target's directory must let the caller create files,
    // and an existing target must be one the caller could open for writing, unless
    // `force` (a file the caller may not write is then replaced all the same, where the
    // directory allows it). A replaced file keeps its permission bits and, where the
    // process may set them, its owner and group; a new file gets the permissions a
    // plain create would give it. Nothing is created yet. Throws output_error.
    explicit output_file(const std::string& path, bool force = false);
    ~output_file();  // discards the file unless committed
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    bool is_standard_output() const noexcept { return target_.empty(); }

    void write(const std::string& text);
    void write(const void* data, std::size_t size);
    // The stream write() appends to, for output that must seek back (archives, headers
    // completed at the end); null once committed.
    std::FILE* stream();
    // For a file: starts writing what has been written so far to disk, without waiting
    // for it, so that commit()'s sync finds little left to do. write() calls it every
    // few megabytes; code that writes through stream() calls it itself.
    void write_behind();
    // Flushes and, for a file, syncs it and gives it the target's name.
    void commit();

private:
    void open();
    [[noreturn]] void fail(const std::string& what);

    std::string path_;       // as given, for messages
    std::string shown_;      // the path, and where its links lead, for messages
    std::string target_;     // the file replaced at commit(), symbolic links resolved; empty: standard output
    std::string directory_;  // the target's directory
    bool target_existed_ = false;
    unsigned target_uid_ = 0, target_gid_ = 0, target_mode_ = 0;
    bool nameless_ = false;  // made with O_TMPFILE
    std::string temporary_;  // the named temporary file, while it exists
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    std::size_t unsynced_ = 0;  // bytes written through write() since the last write_behind()
};

}  // namespace quorix_tools

#endif
