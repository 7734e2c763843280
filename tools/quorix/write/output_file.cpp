#include "write/output_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorix_tools {
namespace {

// How much write() lets pile up before it hands it to the disk.
constexpr std::size_t write_behind_step = std::size_t{2} << 20;

// ---------------------------------------------------------------- interruption

// The named temporary file of the output in progress, removed if a signal ends the
// program. A fixed buffer: the handler may not allocate.
char pending_temporary[PATH_MAX + 1];
volatile std::sig_atomic_t have_pending = 0;

// Installed with SA_RESETHAND, so the signal's default action is back in place on
// entry: raised again, the signal is delivered once the handler returns and ends the
// program with the status a shell expects (killed by that signal). Only unlink and
// raise are called, both async-signal-safe.
extern "C" void remove_pending_and_die(int signal_number) {
    const int saved_errno = errno;
    if (have_pending) ::unlink(pending_temporary);
    ::raise(signal_number);
    errno = saved_errno;
}

// The signals whose default action ends the program and that another process sends.
const int interrupting_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT, SIGUSR1,
                                    SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// Only signals left at their default action are caught: one that arrives ignored
// stays ignored (nohup and a shell's background jobs rely on it), and the program then
// runs to the end and commits its output as asked.
void remove_pending_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int signal_number : interrupting_signals) {
        struct sigaction current;
        if (::sigaction(signal_number, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = remove_pending_and_die;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal_number, &action, nullptr);
    }
}

// Holds the interrupting signals back while alive: one that arrives between the
// creation of a named file and set_pending() is delivered only once the handler knows
// the file's name.
class signals_held {
public:
    signals_held() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : interrupting_signals) sigaddset(&held, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t previous_;
};

void set_pending(const std::string& temporary) {
    // A name this long cannot be made either (ENAMETOOLONG).
    if (temporary.size() >= sizeof pending_temporary) return;
    std::memcpy(pending_temporary, temporary.c_str(), temporary.size() + 1);
    // The name must be complete before the handler can see the flag.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    have_pending = 1;
}

void clear_pending() {
    have_pending = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ---------------------------------------------------------------- the target

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string read_link(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::string();
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// "dir/sub/" for "dir/sub/name", "" for "name": what a relative link is relative to.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct resolved_target {
    std::string path;  // a regular file, or where a new one will be
    bool exists = false;
    struct stat info = {};  // of the existing file
};

// Follows symbolic links one at a time rather than with realpath(), so that a link to a
// file not made yet names where to make it, as a shell's redirection would.
resolved_target resolve(const std::string& path) {
    // As many links as the kernel itself follows in one lookup.
    constexpr int most_links = 40;
    resolved_target target;
    target.path = path;
    for (int links = 0;; ++links) {
        const std::string shown = links == 0 ? path : path + " (a link to " + target.path + ")";
        if (::lstat(target.path.c_str(), &target.info) != 0) {
            if (errno == ENOENT) return target;
            throw output_error(shown + ": cannot examine it: " + std::strerror(errno));
        }
        if (S_ISREG(target.info.st_mode)) {
            target.exists = true;
            return target;
        }
        if (!S_ISLNK(target.info.st_mode))
            throw output_error(shown + ": is " + kind_of(target.info.st_mode) +
                               "; the output must be a regular file, or - for standard output");
        if (links == most_links) throw output_error(path + ": too many levels of symbolic links");
        const std::string link = read_link(target.path);
        if (link.empty()) throw output_error(shown + ": cannot read the symbolic link: " + std::strerror(errno));
        target.path = link[0] == '/' ? link : directory_of(target.path) + link;
    }
}

// A replaced file keeps its permission bits and, where possible, its owner and group.
// Set-user-ID and set-group-ID bits are kept only with the owner and group they were
// given with.
void copy_ownership_and_mode(int fd, uid_t uid, gid_t gid, mode_t mode) {
    bool owner_kept = ::fchown(fd, uid, gid) == 0;
    if (!owner_kept && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
        // The group cannot be kept either: the file is the process's own.
    }
    if (::fchmod(fd, mode & (owner_kept ? 07777 : 0777)) != 0) {
        // The file system may not keep modes; the output is still written.
    }
}

// mkstemp makes the file private; a new output gets the mode a plain create would.
void give_default_mode(int fd) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        // As above.
    }
}

// The name of a temporary file beside `target`: "<name>.partial-" and six characters
// (for mkstemp's XXXXXX, or random ones), the name shortened where the whole would
// pass the longest name the directory takes.
std::string temporary_name(const std::string& target, const std::string& directory, const char* suffix) {
    const long longest = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    const std::size_t most = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string end = std::string(".partial-") + suffix;
    if (base.size() + end.size() > most) base.resize(most > end.size() ? most - end.size() : 0);
    return folder + base + end;
}

std::string random_characters() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::uint64_t state =
        static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string out;
    for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        out += alphabet[(state >> 33) % 62];
    }
    return out;
}

// A replaced file this large takes a noticeable time to free (tens of milliseconds for
// 100 MB on ext4), time that the rename would otherwise spend after everything else.
constexpr off_t freed_in_background = off_t{16} << 20;

// Holds `fd`, the last reference to a file no longer named, in a process of its own, so
// that the file system frees its blocks once this program has ended rather than before.
// The child shares this process's memory (CLONE_VM: nothing is copied, and no page of
// the parent's becomes copy-on-write) but has its own descriptors; it runs on a small
// stack of its own and makes system calls only. It closes every other descriptor (so that
// no pipe the caller reads stays open), waits until the end of a pipe whose writing end
// only this program holds (the end of this program), then closes `fd` and exits.
struct background_close {
    int fd;
    int program_ended;  // the pipe's reading end
    int descriptors;    // how many descriptors to close
};

alignas(64) char background_stack[16384];
background_close background_job;

// Not instrumented by the sanitizers: the child shares the parent thread's thread-local
// storage, where they keep their own state.
extern "C" __attribute__((no_sanitize("address", "undefined", "thread"))) int close_when_the_program_ends(void* job) {
    const background_close& j = *static_cast<const background_close*>(job);
    for (int other = 0; other < j.descriptors; ++other)
        if (other != j.fd && other != j.program_ended) ::syscall(SYS_close, other);
    char byte;
    while (::syscall(SYS_read, j.program_ended, &byte, 1) != 0) {
        // Only the end of the writer (EOF) ends the wait; EINTR and stray bytes are ignored.
    }
    ::syscall(SYS_close, j.fd);
    ::syscall(SYS_exit, 0);
    return 0;
}

void free_in_background(int fd) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        ::close(fd);  // freed here and now
        return;
    }
    struct rlimit limit;
    background_job.fd = fd;
    background_job.program_ended = pipe_ends[0];
    background_job.descriptors =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;
    const int child = ::clone(close_when_the_program_ends, background_stack + sizeof background_stack,
                              CLONE_VM | SIGCHLD, &background_job);
    ::close(pipe_ends[0]);
    // The writing end stays open until the program ends; without a child, nothing waits
    // on it, and the blocks are freed by the close below.
    if (child < 0) ::close(pipe_ends[1]);
    ::close(fd);
}

bool named_temporaries_asked() {
    const char* setting = std::getenv("QUORIX_OUTPUT_TEMPORARY");
    return setting && std::strcmp(setting, "named") == 0;
}

}  // namespace

void prepare_output_signals() {
    // A write past the limit then fails with EFBIG, reported like a full disk, and the
    // run cleans up as after any failed write.
    std::signal(SIGXFSZ, SIG_IGN);
}

output_file::output_file(const std::string& path, bool force) : path_(path) {
    if (path.empty() || path == "-") {
        path_ = shown_ = "standard output";
        file_ = stdout;
        return;
    }
    const resolved_target target = resolve(path);
    target_ = target.path;
    shown_ = target_ == path_ ? path_ : path_ + " (a link to " + target_ + ")";
    const std::string folder = directory_of(target_);
    directory_ = folder.empty() ? "." : folder;
    target_existed_ = target.exists;
    target_uid_ = target.info.st_uid;
    target_gid_ = target.info.st_gid;
    target_mode_ = target.info.st_mode;
    // As a shell's > would, refuse a file the caller may not write, and say so before
    // any work is done rather than after it.
    if (target.exists && !force && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
        throw output_error(shown_ + ": not writable: " + std::strerror(errno) + " (--force replaces it all the same)");
    if (::faccessat(AT_FDCWD, directory_.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        throw output_error(shown_ + ": cannot create files in " + directory_ + ": " + std::strerror(errno));
}

output_file::~output_file() {
    if (target_.empty() || committed_) return;
    if (file_) std::fclose(file_);
    if (temporary_.empty()) return;
    // Removed before the handler forgets it, so that a signal in between leaves nothing.
    ::unlink(temporary_.c_str());
    clear_pending();
}

void output_file::open() {
    remove_pending_on_signals();
    int fd = -1;
#ifdef O_TMPFILE
    if (!named_temporaries_asked()) {
        fd = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        // commit() names the file through /proc: without it, the file could not be named.
        if (fd >= 0 && ::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
#endif
    if (fd >= 0) {
        nameless_ = true;
    } else {
        std::string pattern = temporary_name(target_, directory_, "XXXXXX");
        if (pattern.size() >= sizeof pending_temporary) throw output_error(shown_ + ": output path too long");
        const signals_held held;
        fd = ::mkstemp(&pattern[0]);
        if (fd < 0) throw output_error(shown_ + ": cannot create a temporary file beside it: " + std::strerror(errno));
        set_pending(pattern);
        temporary_ = pattern;
        give_default_mode(fd);
    }
    if (target_existed_) copy_ownership_and_mode(fd, target_uid_, target_gid_, target_mode_);
    file_ = ::fdopen(fd, "w");
    if (!file_) {
        const int saved_errno = errno;
        ::close(fd);
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
            temporary_.clear();
            clear_pending();
        }
        throw output_error(shown_ + ": cannot open the output: " + std::strerror(saved_errno));
    }
}

void output_file::fail(const std::string& what) {
    const int saved_errno = errno;
    const std::string shown = temporary_.empty() ? shown_ : shown_ + " (writing " + temporary_ + ")";
    throw output_error(shown + ": " + what + ": " + std::strerror(saved_errno) +
                       (saved_errno == EFBIG ? " (the file size limit, ulimit -f, is reached)" : ""));
}

std::FILE* output_file::stream() {
    if (!file_ && !committed_) open();
    return file_;
}

void output_file::write(const std::string& text) { write(text.data(), text.size()); }

void output_file::write(const void* data, std::size_t size) {
    if (size == 0) return;
    if (std::fwrite(data, 1, size, stream()) != size) fail("write failed");
    unsynced_ += size;
    if (unsynced_ >= write_behind_step) write_behind();
}

void output_file::write_behind() {
    unsynced_ = 0;
    if (target_.empty() || !file_) return;
    if (std::fflush(file_) != 0) fail("write failed");
#ifdef __linux__
    // Only a hint: where it is refused, commit()'s fsync does all the work.
    ::sync_file_range(::fileno(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void output_file::commit() {
    if (target_.empty()) {
        if (std::fflush(file_) != 0) fail("write failed");
        committed_ = true;
        return;
    }
    std::FILE* file = stream();
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) fail("write failed");
    if (nameless_) {
        const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file));
        // Where nothing is in the way, the file takes the target's name at once.
        bool named =
            !target_existed_ && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!named && !target_existed_ && errno != EEXIST) fail("cannot give the output its name");
        if (!named) {
            // A file is there: linked under a temporary name, then renamed over it. The
            // name is known to the signal handler before it exists.
            const signals_held held;
            for (int attempt = 0; !named; ++attempt) {
                std::string name = temporary_name(target_, directory_, random_characters().c_str());
                set_pending(name);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    temporary_ = name;
                    named = true;
                } else if (errno != EEXIST || attempt == 100) {
                    clear_pending();
                    fail("cannot give the output a temporary name");
                }
            }
        }
    }
    file_ = nullptr;
    if (std::fclose(file) != 0) fail("write failed");
    if (!temporary_.empty()) {
        // A large old file is kept open across the rename, so that the rename drops only
        // its name, and freed once the program is done (free_in_background).
        int old = -1;
        struct stat info;
        if (target_existed_ && ::stat(target_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_size >= freed_in_background)
            old = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        {
            const signals_held held;
            if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
                if (old >= 0) ::close(old);
                fail("cannot rename the temporary file over it");
            }
            // Forgotten only once renamed: a signal in between finds no file of that name.
            temporary_.clear();
            clear_pending();
        }
        if (old >= 0) free_in_background(old);
    }
    committed_ = true;
}

}  // namespace quorix_tools
