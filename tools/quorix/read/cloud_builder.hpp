// The coordinates a reader has read so far, kept in blocks: growing never copies what
// is already there, so memory stays within one block of the coordinates read, and a
// cloud whose size a header announces is allocated only as its points arrive (or at
// once, through expect(), where the announcement has been checked against the file's
// size). take() joins the blocks into the cloud, freeing each as it is copied.
#ifndef QUORIX_TOOLS_READ_CLOUD_BUILDER_HPP
#define QUORIX_TOOLS_READ_CLOUD_BUILDER_HPP

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "read/point_cloud.hpp"

namespace quorix_tools {

class cloud_builder {
public:
    static constexpr std::size_t block_size = std::size_t{1} << 18;  // coordinates: 1 MiB

    // The next `count` coordinates go to one block of that size: for a count that the
    // input has been checked to hold.
    void expect(std::size_t count) {
        blocks_.emplace_back();
        blocks_.back().reserve(count);
    }

    void append(const float* values, std::size_t count) {
        while (count > 0) {
            if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
                blocks_.emplace_back();
                blocks_.back().reserve(block_size);
            }
            std::vector<float>& block = blocks_.back();
            const std::size_t n = std::min(count, block.capacity() - block.size());
            block.insert(block.end(), values, values + n);
            values += n;
            count -= n;
        }
    }
    void append(float value) { append(&value, 1); }

    std::size_t size() const noexcept {
        std::size_t total = 0;
        for (const std::vector<float>& block : blocks_) total += block.size();
        return total;
    }

    // The coordinates as a cloud of `dimension` (size() must be a multiple of it).
    point_cloud take(std::size_t dimension) {
        point_cloud cloud;
        cloud.dimension = dimension;
        if (blocks_.size() == 1) {
            cloud.coordinates = std::move(blocks_.front());
        } else {
            cloud.coordinates.reserve(size());
            for (std::vector<float>& block : blocks_) {
                cloud.coordinates.insert(cloud.coordinates.end(), block.begin(), block.end());
                std::vector<float>().swap(block);
            }
        }
        blocks_.clear();
        return cloud;
    }

private:
    std::vector<std::vector<float>> blocks_;
};

}  // namespace quorix_tools

#endif
