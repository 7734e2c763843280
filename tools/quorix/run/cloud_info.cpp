/*
 * Measures a cloud already in memory and renders the result as text or JSON. describe_cloud does
 * all the counting and fills a cloud_info; info_text and info_json only format that record, so
 * both report the same figures.
 */
#include "run/cloud_info.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "run/json_text.hpp"
#include "write/shortest_float.hpp"

namespace quorix_tools {
namespace {

std::string number(float value) {
    char text[shortest_float_length];
    return std::string(text, write_shortest_float(text, value));
}

// The name of coordinate c in a cloud of `dimension`: x, y, z up to 3-D, else its
// 1-based number.
std::string axis_name(std::size_t c, std::size_t dimension) {
    // Coordinate 1 of 3 is y, coordinate 3 of 5 is "4". c must be below dimension, which also
    // keeps the index inside "xyz".
    return dimension <= 3 ? std::string(1, "xyz"[c]) : std::to_string(c + 1);
}

std::string json_list(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + number(values[i]);
    return out + "]";
}

}  // namespace

// The cloud must hold at least one point, since the bounds start from point 0. Takes one index per
// point of extra memory and the time of a sort.
cloud_info describe_cloud(const std::string& file, const point_cloud& cloud) {
    cloud_info info;
    info.file = file == "-" ? "standard input" : file;
    info.format = cloud.format;
    info.points = cloud.size();
    info.dimension = cloud.dimension;
    info.origin = cloud.origin;
    info.lowest.assign(cloud.point(0), cloud.point(0) + cloud.dimension);
    info.highest = info.lowest;
    for (std::size_t i = 1; i < cloud.size(); ++i)
        for (std::size_t c = 0; c < cloud.dimension; ++c) {
            info.lowest[c] = std::min(info.lowest[c], cloud.point(i)[c]);
            info.highest[c] = std::max(info.highest[c], cloud.point(i)[c]);
        }
    // Equal points are neighbours once the points are sorted by their coordinates (-0
    // equals 0, as in a distance).
    std::vector<std::size_t> order(cloud.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A strict order only while no coordinate is NaN, which std::sort relies on.
    const auto less = [&](std::size_t a, std::size_t b) {
        return std::lexicographical_compare(cloud.point(a), cloud.point(a) + cloud.dimension, cloud.point(b),
                                            cloud.point(b) + cloud.dimension);
    };
    // Sorts indices, leaving the cloud as it was. Equal points may land in any order, which does
    // not matter because only the sizes of their groups are used.
    std::sort(order.begin(), order.end(), less);
    // Each pass takes one run [i, j) of equal points. In sorted order "not less" already means
    // equal. For A A A B the first run has j - i = 3, adding 2 to repeats and 3 to with_copies;
    // the lone B adds nothing.
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && !less(order[i], order[j])) ++j;
        if (j - i > 1) {
            info.repeats += j - i - 1;
            info.with_copies += j - i;
        }
        i = j;
    }
    return info;
}

std::string info_text(const cloud_info& info) {
    // A screen's worth of bounds: the first of many coordinates, then how many more.
    constexpr std::size_t shown_bounds = 16;
    std::string out;
    out += "file        " + info.file + "\n";
    out += "format      " + info.format + "\n";
    out += "points      " + std::to_string(info.points) + "\n";
    out += "dimension   " + std::to_string(info.dimension) + "\n";
    if (!info.origin.empty()) {
        // One space shorter than the other labels, because each coordinate brings its own leading
        // space.
        out += "origin     ";
        for (std::size_t c = 0; c < info.origin.size(); ++c)
            out += " " + axis_name(c, info.dimension) + " " + double_text(info.origin[c]);
        out += " (subtracted from every coordinate; the bounds are relative to it)\n";
    }
    for (std::size_t c = 0; c < info.dimension && c < shown_bounds; ++c)
        out += std::string(c == 0 ? "bounds      " : "            ") + axis_name(c, info.dimension) + "  " +
               number(info.lowest[c]) + " .. " + number(info.highest[c]) + "\n";
    // With 20 coordinates, 16 lines are printed above and this one says 4 more.
    if (info.dimension > shown_bounds)
        out += "            ... and " + std::to_string(info.dimension - shown_bounds) + " more (--json lists all)\n";
    out += "duplicates  " + std::to_string(info.repeats) + (info.repeats == 1 ? " point repeats" : " points repeat") +
           " an earlier one (" + std::to_string(info.with_copies) + " have a copy)\n";
    return out;
}

// Writes one line ending in a newline. The origin key is left out when there is none, so a program
// must treat it as optional; the bounds are listed in full, whatever the dimension.
std::string info_json(const cloud_info& info) {
    return "{\"file\": " + json_string(info.file) + ", \"format\": " + json_string(info.format) +
           ", \"points\": " + std::to_string(info.points) + ", \"dimension\": " + std::to_string(info.dimension) +
           (info.origin.empty() ? std::string() : ", \"origin\": " + json_doubles(info.origin)) +
           ", \"bounds\": {\"min\": " + json_list(info.lowest) + ", \"max\": " + json_list(info.highest) +
           "}, \"duplicates\": " + std::to_string(info.repeats) +
           ", \"points_with_copies\": " + std::to_string(info.with_copies) + "}\n";
}

}  // namespace quorix_tools
