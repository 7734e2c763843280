// The k-nearest searches over the same tree type are exported: compiles and links.
#include <quorix/quorix.hpp>

using Tree = Quorix::KdTree<Quorix::vector2f, Quorix::BalancedHighestVarianceSplitPolicy>;

int main() {
    Tree tree;
    const Quorix::Queries::nclosest::options options(1);
    Quorix::Queries::neighborhood<Quorix::vector2f> found;
    Quorix::TraversalStack<Quorix::vector2f> stack;
    Quorix::Queries::nclosest::search_exact(tree, Quorix::vector2f(0.0f, 0.0f), options, found, stack);
    Quorix::Queries::nclosest::search_approx(tree, Quorix::vector2f(0.0f, 0.0f), options, found);
    return static_cast<int>(found.size());
}
