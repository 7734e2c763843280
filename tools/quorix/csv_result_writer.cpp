/*
 * Writes found records as CSV: construction sends the header, encode formats a batch without
 * touching the output, write passes its bytes on, and finish commits the file.
 */
#include "csv_result_writer.hpp"

namespace quorix_tools {
namespace {

class csv_result_writer : public result_writer {
public:
    explicit csv_result_writer(output_file& out) : out_(out) { out_.write(csv_rows::header()); }

    void encode(const found_rows& rows, encoded_rows& out) const override {
        csv_rows text;
        // Runs on across queries, as records lie back to back: counts of 2, 0 and 3 put the third
        // query's at 2 to 4.
        std::size_t at = 0;
        for (std::size_t q = 0; q < rows.query_count(); ++q)
            for (std::uint64_t rank = 0; rank < rows.counts[q]; ++rank, ++at)
                text.add(rows.first_query + q, rank, rows.indices[at], rows.squared_distances[at]);
        out.bytes = text.take();
        out.records = at;
    }

    void write(encoded_rows& rows) override { out_.write(rows.bytes); }

    void finish() override { out_.commit(); }

private:
    output_file& out_;
};

}  // namespace

std::unique_ptr<result_writer> make_csv_result_writer(output_file& out) {
    return std::make_unique<csv_result_writer>(out);
}

}  // namespace quorix_tools
