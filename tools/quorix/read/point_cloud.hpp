// What every reader returns: a cloud of points of one dimension.
#ifndef QUORIX_TOOLS_READ_POINT_CLOUD_HPP
#define QUORIX_TOOLS_READ_POINT_CLOUD_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace quorix_tools {

// Points stored row-major: point i is coordinates[i * dimension .. (i + 1) * dimension).
struct point_cloud {
    std::size_t dimension = 0;
    std::vector<float> coordinates;
    std::string format;  // what the file was read as, for summaries: "PLY, gzip-compressed"
    // What was subtracted from each coordinate to keep its precision in a float (a LAS
    // file's origin, or the one query points are read relative to); empty: nothing.
    std::vector<double> origin;

    std::size_t size() const noexcept { return dimension == 0 ? 0 : coordinates.size() / dimension; }
    const float* point(std::size_t i) const noexcept { return coordinates.data() + i * dimension; }
};

}  // namespace quorix_tools

#endif
