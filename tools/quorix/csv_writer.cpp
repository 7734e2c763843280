#include "csv_writer.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace quorix_tools {
namespace {

// The temporary file of the output in progress, removed if the program is
// interrupted. A fixed buffer: the handler may not allocate.
char pending_temporary[4096];
volatile std::sig_atomic_t have_pending = 0;

extern "C" void remove_pending_and_exit(int signal_number) {
    if (have_pending) ::unlink(pending_temporary);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

namespace {

template <class T>
char* put_number(char* at, char* end, T value, char after) {
    at = std::to_chars(at, end - 1, value).ptr;  // room kept for the separator
    *at++ = after;
    return at;
}

}  // namespace

void csv_rows::add(std::uint64_t query, std::uint64_t rank, std::uint64_t index, float squared_distance) {
    // Formatted on the stack and appended once: three 20-digit integers, the longest
    // float text (about 15 characters) and four separators fit.
    char row[96];
    char* const end = row + sizeof row;
    char* at = put_number(row, end, query, ',');
    at = put_number(at, end, rank, ',');
    at = put_number(at, end, index, ',');
    // The shortest text that reads back as the same float.
    at = put_number(at, end, squared_distance, '\n');
    text_.append(row, static_cast<std::size_t>(at - row));
}

output_file::output_file(const std::string& path) : path_(path) {
    if (path.empty() || path == "-") {
        path_ = "standard output";
        file_ = stdout;
        return;
    }
    std::string pattern = path + ".tmp-XXXXXX";
    if (pattern.size() >= sizeof pending_temporary) throw output_error(path + ": output path too long");
    const int fd = ::mkstemp(&pattern[0]);
    if (fd < 0) throw output_error(path + ": cannot create a temporary file beside it: " + std::strerror(errno));
    temporary_ = pattern;
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    file_ = ::fdopen(fd, "w");
    if (!file_) {
        ::close(fd);
        ::unlink(temporary_.c_str());
        throw output_error(path + ": cannot open " + temporary_ + ": " + std::strerror(errno));
    }
    std::memcpy(pending_temporary, temporary_.c_str(), temporary_.size() + 1);
    have_pending = 1;
    std::signal(SIGINT, remove_pending_and_exit);
    std::signal(SIGTERM, remove_pending_and_exit);
    std::signal(SIGHUP, remove_pending_and_exit);
    std::signal(SIGPIPE, remove_pending_and_exit);
}

output_file::~output_file() {
    if (temporary_.empty() || committed_) return;
    have_pending = 0;
    if (file_) std::fclose(file_);
    ::unlink(temporary_.c_str());
}

void output_file::fail(const std::string& what) {
    throw output_error((temporary_.empty() ? path_ : path_ + " (writing " + temporary_ + ")") + ": " + what + ": " +
                       std::strerror(errno));
}

void output_file::write(const std::string& text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail("write failed");
}

void output_file::commit() {
    if (temporary_.empty()) {
        if (std::fflush(file_) != 0) fail("write failed");
        committed_ = true;
        return;
    }
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
        const int saved = errno;
        std::fclose(file);
        errno = saved;
        fail("write failed");
    }
    if (std::fclose(file) != 0) fail("write failed");
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) fail("cannot rename the temporary file over it");
    have_pending = 0;
    committed_ = true;
}

}  // namespace quorix_tools
