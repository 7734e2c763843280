// Writes an index file with the library's own save_tree, for the Python tests to open a
// file the package did not write: a 3-D KdTree made by build_tree (not a leaf-ordered
// tree, so its map back to the caller's indices is not the identity's) over a cloud of
// small integer coordinates (most distances tie), with the cloud as raw float32 beside
// it for the tests' brute force.
//
//     save_tree_fixture DIR    writes DIR/library.qix and DIR/library_points.f32
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <quorix/index_file.hpp>
#include <quorix/quorix.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: save_tree_fixture DIR\n");
        return 2;
    }
    const std::string directory = argv[1];
    std::vector<Quorix::vector3f> points;
    std::uint32_t state = 12345;
    auto coordinate = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>((state >> 24) % 8);
    };
    for (int i = 0; i < 2000; ++i) {
        const float x = coordinate(), y = coordinate(), z = coordinate();
        points.emplace_back(x, y, z);
    }
    std::vector<float> raw;
    for (const auto& p : points) raw.insert(raw.end(), {p[0], p[1], p[2]});
    try {
        const auto tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(points, 5);
        Quorix::save_tree(tree, directory + "/library.qix");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "save_tree_fixture: %s\n", error.what());
        return 1;
    }
    std::FILE* file = std::fopen((directory + "/library_points.f32").c_str(), "wb");
    if (file == nullptr || std::fwrite(raw.data(), sizeof(float), raw.size(), file) != raw.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "save_tree_fixture: cannot write the points\n");
        return 1;
    }
    return 0;
}
