/*
 * Writes query results as an archive of arrays, laid out in one of two ways by shape_.fixed_width.
 * With a fixed width, the constructor opens the archive and its index entry, write() streams
 * padded indices into it, and finish() adds distances and counts. Otherwise both arrays are
 * spooled, and finish() creates the archive with offsets first. Runs must reach write() in query
 * order, since it only appends; finish() comes last and commits the output.
 */
#include "write/npz_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <minizip/zip.h>

#include "write/npy_header.hpp"
#include "write/spool_file.hpp"

namespace quorix_tools {
namespace {

// minizip reads and writes the archive through these, on the output's own stream.
voidpf open_stream(voidpf opaque, const void*, int) { return opaque; }
// Returns the bytes actually moved, so a short read or write shows up as a smaller count.
uLong read_stream(voidpf, voidpf stream, void* buffer, uLong size) {
    return std::fread(buffer, 1, size, static_cast<std::FILE*>(stream));
}
uLong write_stream(voidpf, voidpf stream, const void* buffer, uLong size) {
    return std::fwrite(buffer, 1, size, static_cast<std::FILE*>(stream));
}
ZPOS64_T tell_stream(voidpf, voidpf stream) {
    const off_t at = ::ftello(static_cast<std::FILE*>(stream));
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}
// The offset arrives unsigned and is cast back to the signed off_t. Any origin other than set or
// end is taken as relative to the current position.
long seek_stream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    const int whence = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
                       : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                          : SEEK_CUR;
    return ::fseeko(static_cast<std::FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}
int close_stream(voidpf, voidpf) { return 0; }  // the output file closes it
int stream_error(voidpf, voidpf stream) { return std::ferror(static_cast<std::FILE*>(stream)); }

// One archive written entry by entry.
class zip_archive {
public:
    // The path serves as a name only: open_stream ignores it and hands back opaque, so all archive
    // bytes go to file.
    zip_archive(std::FILE* file, const std::string& path) : path_(path) {
        zlib_filefunc64_def functions{};
        functions.zopen64_file = open_stream;
        functions.zread_file = read_stream;
        functions.zwrite_file = write_stream;
        functions.ztell64_file = tell_stream;
        functions.zseek64_file = seek_stream;
        functions.zclose_file = close_stream;
        functions.zerror_file = stream_error;
        functions.opaque = file;
        zip_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
        if (!zip_) fail();
    }
    // Still holds a handle only if close() was not reached, as when an exception unwinds. The
    // result is dropped because a destructor must not throw. The stream must still be open, since
    // zipClose writes the archive's directory through it.
    ~zip_archive() {
        if (zip_) zipClose(zip_, nullptr);
    }
    zip_archive(const zip_archive&) = delete;
    zip_archive& operator=(const zip_archive&) = delete;

    // The size must cover the .npy header as well as the data, since it decides on zip64 before a
    // byte is written. For example, 53687091 rows of 10 indices take 4294967280 bytes, just under
    // the limit, and the header pushes the entry over it. Method and level 0 store the data
    // uncompressed.
    void begin(const std::string& name, std::uint64_t size) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        const int zip64 = size >= 0xffffffffu ? 1 : 0;
        if (zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, zip64) != ZIP_OK)
            fail();
    }
    // Splits large data into calls of at most 1 GiB: 2.5 GiB takes three, the last of half a GiB.
    // Empty data makes no call.
    void put(const char* data, std::size_t size) {
        constexpr std::size_t most = std::size_t{1} << 30;  // the call takes an unsigned length
        for (std::size_t done = 0; done < size;) {
            const std::size_t part = std::min(most, size - done);
            if (zipWriteInFileInZip(zip_, data + done, static_cast<unsigned>(part)) != ZIP_OK) fail();
            done += part;
        }
    }
    void put(const std::string& bytes) { put(bytes.data(), bytes.size()); }
    void end() {
        if (zipCloseFileInZip(zip_) != ZIP_OK) fail();
    }
    void close() {
        zipFile zip = zip_;
        // Cleared before zipClose, so that if fail() throws, the destructor does not close the
        // same handle again.
        zip_ = nullptr;
        if (zipClose(zip, nullptr) != ZIP_OK) fail();
    }

private:
    [[noreturn]] void fail() const {
        throw output_error(path_ + ": cannot write the archive: " + std::strerror(errno));
    }

    std::string path_;
    zipFile zip_ = nullptr;
};

std::string directory_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent, and its spool files belong in the current directory.
    return parent.empty() ? "." : parent;
}

template <class T>
void append_raw(std::string& bytes, const T* values, std::size_t count) {
    bytes.append(reinterpret_cast<const char*>(values), count * sizeof(T));
}

class npz_writer : public result_writer {
public:
    npz_writer(output_file& out, const std::string& path, const result_shape& shape)
        : out_(out),
          path_(path),
          shape_(shape),
          indices_(directory_of(path)),
          distances_(directory_of(path)),
          streamed_indices_(shape.fixed_width) {
        counts_.reserve(shape.query_count);
        if (streamed_indices_) {
            // k-nearest rows have a known width, so the indices' shape is known before
            // the first row: they go straight into the archive, its first entry, as
            // they come. The distances wait in a spool file for the entry after it.
            const std::string header = npy_header(i8(), {shape.query_count, shape.row_width});
            zip_.emplace(out_.stream(), path_);
            // Shape and size are fixed here, before any row exists, so the runs written later must
            // add up to exactly query_count queries. For 1000 queries of width 10 the data is
            // 80000 bytes.
            zip_->begin("indices.npy", header.size() + shape.query_count * shape.row_width * sizeof(std::uint64_t));
            zip_->put(header);
        }
    }

    // Reads only shape_ from the writer and changes nothing in it; order matters only once the
    // result reaches write().
    void encode(const found_rows& rows, encoded_rows& out) const override {
        const std::size_t queries = rows.query_count();
        out.counts = rows.counts;
        out.records = rows.indices.size();
        if (!shape_.fixed_width) {
            append_raw(out.bytes, rows.indices.data(), rows.indices.size());
            append_raw(out.squared_distances, rows.squared_distances.data(), rows.squared_distances.size());
            return;
        }
        // Rows of row_width slots, the empty ones filled.
        const std::size_t width = shape_.row_width;
        // Each query gets exactly width slots, so no count may exceed width or the copies below
        // would run past the buffers.
        out.bytes.resize(queries * width * sizeof(std::uint64_t));
        out.squared_distances.resize(queries * width * sizeof(float));
        char* index_at = &out.bytes[0];
        char* distance_at = &out.squared_distances[0];
        const float infinity = std::numeric_limits<float>::infinity();
        std::size_t at = 0;
        for (std::size_t q = 0; q < queries; ++q) {
            const std::size_t count = rows.counts[q];
            std::memcpy(index_at, rows.indices.data() + at, count * sizeof(std::uint64_t));
            std::memcpy(distance_at, rows.squared_distances.data() + at, count * sizeof(float));
            index_at += count * sizeof(std::uint64_t);
            distance_at += count * sizeof(float);
            // With width 3, count 2 and point_count 500, the third slot gets index 500, one past
            // the last valid position, and distance +inf.
            for (std::size_t slot = count; slot < width; ++slot) {
                std::memcpy(index_at, &shape_.point_count, sizeof(std::uint64_t));
                std::memcpy(distance_at, &infinity, sizeof(float));
                index_at += sizeof(std::uint64_t);
                distance_at += sizeof(float);
            }
            // Advances by count rather than width, because the input rows carry no padding.
            at += count;
        }
    }

    void write(encoded_rows& rows) override {
        if (streamed_indices_) {
            zip_->put(rows.bytes);
            // The archive writes straight to the stream, bypassing output_file::write() and its
            // tally of unsynced bytes, so write-behind has to be started here.
            out_.write_behind();
        } else {
            indices_.write(rows.bytes);
        }
        distances_.write(rows.squared_distances);
        counts_.insert(counts_.end(), rows.counts.begin(), rows.counts.end());
    }

    void finish() override {
        const std::uint64_t queries = counts_.size();
        std::vector<std::uint64_t> shape{queries, shape_.row_width};
        std::string small;  // counts, or offsets
        if (shape_.fixed_width) {
            append_raw(small, counts_.data(), counts_.size());
        } else {
            // One dimension, taken from the spooled bytes: 2400 bytes are 300 records. add_spooled
            // captures shape by reference, so the distances get this length too.
            shape = {indices_.size() / 8};
            std::uint64_t offset = 0;
            append_raw(small, &offset, 1);
            // Counts {2, 0, 3} give offsets 0, 2, 2, 5: a query without records has equal start
            // and end, and the last offset is the total.
            for (const std::uint64_t count : counts_) {
                offset += count;
                append_raw(small, &offset, 1);
            }
        }
        // The counts now live on in small, as they are or as offsets; queries was read before
        // this.
        counts_ = {};

        auto add_small = [&](const char* name) {
            const std::string header = npy_header(i8(), {small.size() / 8});
            zip_->begin(name, header.size() + small.size());
            zip_->put(header);
            zip_->put(small);
            zip_->end();
        };
        auto add_spooled = [&](const char* name, const std::string& descr, const spool_file& data) {
            const std::string header = npy_header(descr, shape);
            zip_->begin(name, header.size() + data.size());
            zip_->put(header);
            // Passes the spooled bytes on piece by piece, so the array is never assembled in
            // memory here.
            data.read_back([&](const char* bytes, std::size_t size) { zip_->put(bytes, size); });
            zip_->end();
        };
        if (streamed_indices_) {
            // The index entry has been open since the constructor and must end before the
            // distances can begin.
            zip_->end();
        } else {
            zip_.emplace(out_.stream(), path_);
            add_small("offsets.npy");
            add_spooled("indices.npy", i8(), indices_);
        }
        add_spooled(shape_.plain_distances ? "distances.npy" : "squared_distances.npy", "'" + npy_float32() + "'",
                    distances_);
        if (shape_.fixed_width) add_small("counts.npy");
        // Must precede commit(), which closes the stream of a file output: closing the archive
        // still writes its directory there.
        zip_->close();
        out_.commit();
    }

private:
    static std::string i8() { return "'" + npy_int64() + "'"; }

    output_file& out_;
    std::string path_;
    result_shape shape_;
    spool_file indices_, distances_;
    bool streamed_indices_;
    // Empty until finish() when the indices are spooled, since nothing can enter the archive
    // before the offsets are known.
    std::optional<zip_archive> zip_;
    std::vector<std::uint64_t> counts_;
};

}  // namespace

std::unique_ptr<result_writer> make_npz_writer(output_file& out, const std::string& path, const result_shape& shape) {
    return std::make_unique<npz_writer>(out, path, shape);
}

}  // namespace quorix_tools
