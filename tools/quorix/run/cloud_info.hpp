// quorix info: what a cloud file holds, on one screen or as JSON: the format it was
// read as, its points, dimension and bounds, and how many points repeat another.
#ifndef QUORIX_TOOLS_RUN_CLOUD_INFO_HPP
#define QUORIX_TOOLS_RUN_CLOUD_INFO_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "read/point_cloud.hpp"
#include "read/read_options.hpp"

namespace quorix_tools {

struct cloud_info {
    std::string file;    // as named on the command line ("-": standard input)
    std::string format;  // as read: "PLY", "text, gzip-compressed"
    std::size_t points = 0;
    std::size_t dimension = 0;
    std::vector<float> lowest, highest;  // per coordinate, relative to the origin
    std::vector<double> origin;          // subtracted from the coordinates read; empty: none
    std::size_t repeats = 0;             // points equal to one that comes before them
    std::size_t with_copies = 0;         // points equal to at least one other
};

// Counts over a cloud that has been read.
cloud_info describe_cloud(const std::string& file, const point_cloud& cloud);

// The summary a person reads, and the JSON a program reads.
std::string info_text(const cloud_info& info);
std::string info_json(const cloud_info& info);

}  // namespace quorix_tools

#endif
