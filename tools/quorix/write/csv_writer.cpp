#include "write/csv_writer.hpp"

#include "write/csv_rows.hpp"

namespace quorix_tools {
namespace {

class csv_writer : public result_writer {
public:
    csv_writer(output_file& out, std::uint64_t point_count, bool plain_distances)
        : out_(out), largest_index_(point_count) {
        out_.write(csv_header(plain_distances));
    }

    void encode(const found_rows& rows, encoded_rows& out) const override {
        append_csv_rows(rows, largest_index_, out.bytes);
        out.records = rows.indices.size();
    }

    void write(encoded_rows& rows) override { out_.write(rows.bytes); }

    void finish() override { out_.commit(); }

private:
    output_file& out_;
    std::uint64_t largest_index_;
};

}  // namespace

std::unique_ptr<result_writer> make_csv_writer(output_file& out, std::uint64_t point_count, bool plain_distances) {
    return std::make_unique<csv_writer>(out, point_count, plain_distances);
}

}  // namespace quorix_tools
