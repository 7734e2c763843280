#include "read/input_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read/gzip_stream.hpp"
#include "read/input_error.hpp"

namespace quorix_tools {
namespace {

// One read from the source: large enough that a read costs little per byte, small
// enough that a window beyond what a reader asked for costs little memory.
constexpr std::size_t read_size = std::size_t{256} << 10;

class fd_source : public byte_source {
public:
    fd_source(std::string name, int fd, bool owned) : name_(std::move(name)), fd_(fd), owned_(owned) {}
    ~fd_source() override {
        if (owned_) ::close(fd_);
    }

    std::size_t read(char* into, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_, into, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EISDIR) throw input_error(name_, "", "is a directory");
            throw input_error(name_, "", std::string("read failed: ") + std::strerror(errno));
        }
    }

private:
    std::string name_;
    int fd_;
    bool owned_;
};

class memory_source : public byte_source {
public:
    memory_source(const char* data, std::size_t size, std::size_t piece)
        : data_(data), left_(size), piece_(std::max<std::size_t>(piece, 1)) {}

    std::size_t read(char* into, std::size_t size) override {
        const std::size_t n = std::min({size, left_, piece_});
        if (n != 0) std::memcpy(into, data_, n);
        data_ += n;
        left_ -= n;
        return n;
    }

private:
    const char* data_;
    std::size_t left_;
    std::size_t piece_;
};

}  // namespace

std::unique_ptr<input_stream> input_stream::open_file(const std::string& path) {
    const bool standard_input = path == "-";
    const std::string name = standard_input ? "standard input" : path;
    const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error(name, "", std::string("cannot open: ") + std::strerror(errno));
    auto source = std::make_unique<fd_source>(name, fd, !standard_input);
    struct stat info;
    if (::fstat(fd, &info) != 0) throw input_error(name, "", std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw input_error(name, "", "is a directory");
    std::optional<std::uint64_t> size;
    if (S_ISREG(info.st_mode)) {
        // Standard input may have been read partly by others before.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && at <= info.st_size) size = static_cast<std::uint64_t>(info.st_size - at);
    }
    return std::make_unique<input_stream>(name, std::move(source), size);
}

std::unique_ptr<input_stream> input_stream::over_memory(const std::string& name, const char* data, std::size_t size,
                                                        std::size_t piece_size) {
    const bool like_a_pipe = piece_size != std::size_t(-1);
    return std::make_unique<input_stream>(name, std::make_unique<memory_source>(data, size, piece_size),
                                          like_a_pipe ? std::nullopt : std::optional<std::uint64_t>(size));
}

input_stream::input_stream(std::string name, std::unique_ptr<byte_source> source, std::optional<std::uint64_t> size)
    : name_(std::move(name)), source_(std::move(source)), size_(size) {
    // The first two bytes decide whether the rest is inflated.
    raw_.resize(read_size);
    while (raw_end_ < 2) {
        const std::size_t n = source_->read(raw_.data() + raw_end_, raw_.size() - raw_end_);
        if (n == 0) {
            raw_ended_ = true;
            break;
        }
        raw_end_ += n;
    }
    if (has_gzip_magic(raw_.data(), raw_end_)) {
        inflater_ = std::make_unique<gzip_inflater>(name_);
        return;
    }
    // Plain: what was read is the window's first contents.
    buffer_.assign(raw_.data(), raw_.data() + raw_end_);
    end_ = raw_end_;
    std::vector<char>().swap(raw_);
    raw_end_ = 0;
    if (raw_ended_) ended_ = true;
}

input_stream::~input_stream() = default;

std::size_t input_stream::pull(char* into, std::size_t capacity) {
    if (!inflater_) return raw_ended_ ? 0 : source_->read(into, capacity);
    for (;;) {
        if (raw_begin_ == raw_end_) {
            if (raw_ended_) {
                inflater_->finish();
                return 0;
            }
            raw_begin_ = 0;
            raw_end_ = source_->read(raw_.data(), raw_.size());
            if (raw_end_ == 0) {
                raw_ended_ = true;
                continue;
            }
        }
        const char* in = raw_.data() + raw_begin_;
        std::size_t left = raw_end_ - raw_begin_;
        const std::size_t produced = inflater_->inflate(in, left, into, capacity);
        raw_begin_ = raw_end_ - left;
        if (produced != 0) return produced;
    }
}

std::size_t input_stream::fill(std::size_t count) {
    while (available() < count && !ended_) {
        if (begin_ != 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, available());
            end_ -= begin_;
            begin_ = 0;
        }
        const std::size_t room = std::max(count, end_ + read_size);
        if (buffer_.size() < room) buffer_.resize(room);
        const std::size_t n = pull(buffer_.data() + end_, buffer_.size() - end_);
        if (n == 0) ended_ = true;
        end_ += n;
    }
    return available();
}

bool input_stream::fill_more() {
    const std::size_t before = available();
    return fill(before + 1) > before;
}

std::size_t input_stream::read(char* into, std::size_t count) {
    std::size_t done = std::min(count, available());
    if (done != 0) std::memcpy(into, data(), done);
    consume(done);
    while (done < count && !ended_) {
        if (count - done < read_size) {
            const std::size_t n = std::min(count - done, fill(count - done));
            std::memcpy(into + done, data(), n);
            consume(n);
            done += n;
            continue;
        }
        const std::size_t n = pull(into + done, count - done);
        if (n == 0) ended_ = true;
        done += n;
        offset_ += n;
    }
    return done;
}

std::uint64_t input_stream::skip(std::uint64_t count) {
    std::uint64_t done = 0;
    while (done < count) {
        if (available() == 0 && fill(1) == 0) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, available()));
        consume(n);
        done += n;
    }
    return done;
}

std::optional<std::uint64_t> input_stream::remaining() const noexcept {
    if (!size_ || inflater_ || offset_ > *size_) return std::nullopt;
    return *size_ - offset_;
}

std::string rest_of(input_stream& in) {
    constexpr std::uint64_t most_counted = std::uint64_t{1} << 20;
    std::uint64_t count = 0;
    if (const std::optional<std::uint64_t> known = in.remaining()) {
        count = *known;
    } else {
        count = in.skip(most_counted);
        if (!in.at_end()) return "more than " + std::to_string(most_counted) + " bytes";
    }
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace quorix_tools
