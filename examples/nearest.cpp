// Builds a kd-tree over a generated cloud of 3-D points and prints the nearest
// neighbours of a few query points.
#include <cstdio>
#include <random>
#include <vector>

#include <quorix/quorix.hpp>

int main() {
    using Point = Quorix::vector3f;
    using Tree = Quorix::KdTree<Point, Quorix::BalancedSplitPolicy>;

    std::mt19937 rng(42);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::vector<Point> cloud(100000);
    for (Point& p : cloud) p = Point(coordinate(rng), coordinate(rng), coordinate(rng));

    const Tree tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(std::move(cloud));

    Quorix::Queries::nclosest::options options(4);
    options.max_distance = 5.0f;  // a radius; the records carry squared distances
    Quorix::Queries::neighborhood<Point> found;
    Quorix::TraversalStack<Point> stack;  // reused by every search

    const Point queries[] = {Point(50, 50, 50), Point(0, 0, 0), Point(99.5f, 12.25f, 70)};
    for (const Point& q : queries) {
        found.clear();
        Quorix::Queries::nclosest::search_exact(tree, q, options, found, stack);
        std::printf("query (%g, %g, %g): %zu neighbours\n", q[0], q[1], q[2], found.size());
        for (const auto& record : found)
            std::printf("  #%-6llu (%8.4f, %8.4f, %8.4f)  squared distance %.6g\n",
                        static_cast<unsigned long long>(record.index), (*record.point)[0], (*record.point)[1],
                        (*record.point)[2], record.squared_distance);
    }
    return 0;
}
