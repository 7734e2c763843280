/*
 * Streams fixed-size records behind a placeholder header for zero rows, which goes out on
 * construction. encode() packs a run without touching the writer's state; write() appends the
 * bytes and adds to the record count. finish() then overwrites the header with the real count, so
 * it comes last, and commits the output.
 */
#include "write/npy_table_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "write/npy_header.hpp"

namespace quorix_tools {
namespace {

// Packed by hand at offsets 0, 8, 16 and 24, because a plain struct of these fields would usually
// be padded to 32 bytes.
constexpr std::size_t record_size = 8 + 8 + 8 + 4;
constexpr std::size_t header_length = 192;  // any 64-bit row count fits

std::string table_header(std::uint64_t rows, bool plain_distances) {
    const std::string i8 = "'" + npy_int64() + "'", f4 = "'" + npy_float32() + "'";
    const std::string distance = plain_distances ? "distance" : "squared_distance";
    return npy_header(
        "[('query', " + i8 + "), ('rank', " + i8 + "), ('index', " + i8 + "), ('" + distance + "', " + f4 + ")]",
        {rows}, header_length);
}

class npy_table_writer : public result_writer {
public:
    npy_table_writer(output_file& out, const std::string& path, bool plain_distances)
        : out_(out), path_(path), plain_distances_(plain_distances) {
        out_.write(table_header(0, plain_distances_));
    }

    void encode(const found_rows& rows, encoded_rows& out) const override {
        const std::size_t total = rows.indices.size();
        out.bytes.resize(total * record_size);
        char* to = &out.bytes[0];
        std::size_t at = 0;
        for (std::size_t q = 0; q < rows.query_count(); ++q) {
            const std::uint64_t query = rows.first_query + q;
            // Rank restarts for each query while at runs on through the whole run. With
            // first_query 100 and counts {2, 0, 1}, the (query, rank) pairs are (100, 0), (100, 1)
            // and (102, 0), 84 bytes in all.
            for (std::uint64_t rank = 0; rank < rows.counts[q]; ++rank, ++at, to += record_size) {
                std::memcpy(to, &query, 8);
                std::memcpy(to + 8, &rank, 8);
                std::memcpy(to + 16, &rows.indices[at], 8);
                std::memcpy(to + 24, &rows.squared_distances[at], 4);
            }
        }
        out.records = total;
    }

    void write(encoded_rows& rows) override {
        out_.write(rows.bytes);
        records_ += rows.records;
    }

    void finish() override {
        std::FILE* file = out_.stream();
        // Same 192 bytes as the placeholder, whatever the count, so the first record is left
        // intact.
        const std::string header = table_header(records_, plain_distances_);
        if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0 ||
            std::fwrite(header.data(), 1, header.size(), file) != header.size() || std::fflush(file) != 0)
            throw output_error(path_ + ": cannot complete the .npy header: " + std::strerror(errno));
        out_.commit();
    }

private:
    output_file& out_;
    std::string path_;
    bool plain_distances_;
    std::uint64_t records_ = 0;
};

}  // namespace

std::unique_ptr<result_writer> make_npy_table_writer(output_file& out, const std::string& path, bool plain_distances) {
    return std::make_unique<npy_table_writer>(out, path, plain_distances);
}

}  // namespace quorix_tools
