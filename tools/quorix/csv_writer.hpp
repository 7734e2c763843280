// Results as CSV rows "query,rank,index,squared_distance", formatted per thread and
// written in query order to an output_file.
#ifndef QUORIX_TOOLS_CSV_WRITER_HPP
#define QUORIX_TOOLS_CSV_WRITER_HPP

#include <cstdint>
#include <string>
#include <utility>

#include "output_file.hpp"

namespace quorix_tools {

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

}  // namespace quorix_tools

#endif
