// Finds every point within a radius of a few centres through one inside_volume
// handle. The handle looks up the tree once and keeps its traversal stack from one
// search to the next, so it is made once and reused; copies of it share that stack.
#include <cstddef>
#include <cstdio>
#include <random>
#include <vector>

#include <quorix/quorix.hpp>

int main() {
    using Point = Quorix::vector3f;
    using Tree = Quorix::KdTree<Point, Quorix::BalancedSplitPolicy>;
    using Sphere = Tessary::Solids::Sphere<Point>;

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::vector<Point> cloud(100000);
    for (Point& p : cloud) p = Point(coordinate(rng), coordinate(rng), coordinate(rng));

    const Tree tree = Quorix::build_tree<Quorix::BalancedSplitPolicy>(std::move(cloud));
    Quorix::Queries::inside_volume<Tree> volume(tree);  // make one handle per tree and thread, then reuse it

    Quorix::Queries::neighborhood<Point> found;
    const Sphere spheres[] = {Sphere(Point(50, 50, 50), 3.0f), Sphere(Point(10, 90, 25), 4.5f),
                              Sphere(Point(0, 0, 0), 6.0f), Sphere(Point(200, 200, 200), 1.0f)};
    for (const Sphere& sphere : spheres) {
        found.clear();  // searches append: clear between calls to keep only the last one's points
        volume.search(sphere, found);
        std::printf("sphere at (%g, %g, %g), radius %g: %zu points\n", sphere.center[0], sphere.center[1],
                    sphere.center[2], sphere.radius, found.size());
        // The records come in walk order, not by distance, and carry no distance: measure
        // it when needed, with the same single-precision sum the queries use.
        for (std::size_t i = 0; i < found.size() && i < 3; ++i)
            std::printf("  #%-6llu squared distance %.6g\n", static_cast<unsigned long long>(found[i].index),
                        Quorix::distance_squared(*found[i].point, sphere.center));
    }
    return 0;
}
