// Asks for the volume handle over 2-D points with the highest-variance policy, which
// the library does not export: compiles, must not link.
#include <quorix/quorix.hpp>

using Tree = Quorix::KdTree<Quorix::vector2f, Quorix::BalancedHighestVarianceSplitPolicy>;

int main() {
    Tree tree;
    Quorix::Queries::inside_volume<Tree> handle(tree);
    Quorix::Queries::neighborhood<Quorix::vector2f> found;
    handle.search(Tessary::Solids::Sphere<Quorix::vector2f>(Quorix::vector2f(0.0f, 0.0f), 1.0f), found);
    return static_cast<int>(found.size());
}
