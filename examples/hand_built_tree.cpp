// A tree built by hand: the nodes are laid out by the caller, handed to the tree with
// adopt_nodes, and checked once with check_tree, since the queries trust the tree and
// check nothing themselves. Then one requirement is broken on purpose to show how
// check_tree reports it.
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <quorix/quorix.hpp>

using Point = Quorix::vector2f;
using Tree = Quorix::KdTree<Point, Quorix::BalancedSplitPolicy>;
using Node = Quorix::KdTreeNode<Point>;

// Node 0 is the header, whose first child is the root; node 1 splits x at 1.5 into the
// leaves 2 (points 0 and 1) and 3 (points 2 and 3). Every box encloses its subtree's
// points. The links point into the vector, and stay valid when it is moved into the tree.
Tree make_tree(float leaf_3_upper_x) {
    std::vector<Point> points{Point(0, 0), Point(1, 1), Point(2, 0), Point(3, 1)};
    std::vector<Node> nodes(4);
    nodes[0].first_child = &nodes[1];
    nodes[1].first_child = &nodes[2];
    nodes[1].second_child = &nodes[3];
    nodes[1].split_dimension = 0;
    nodes[1].split_value = 1.5f;
    nodes[2].indices = {0, 1};
    nodes[3].indices = {2, 3};
    const auto set_box = [](Node& node, Point lower, Point upper) {
        node.box.lower = lower;
        node.box.upper = upper;
    };
    set_box(nodes[0], Point(0, 0), Point(3, 1));
    set_box(nodes[1], Point(0, 0), Point(3, 1));
    set_box(nodes[2], Point(0, 0), Point(1, 1));
    set_box(nodes[3], Point(2, 0), Point(leaf_3_upper_x, 1));

    Tree tree;
    tree.adopt_nodes(std::move(nodes));
    tree.points = std::move(points);
    return tree;
}

// Runs check_tree and says what it found; true when it accepted the tree.
bool report(const char* name, const Tree& tree) {
    try {
        Quorix::check_tree(tree);
        std::printf("%s: accepted\n", name);
        return true;
    } catch (const std::invalid_argument& e) {
        std::printf("%s: rejected: %s\n", name, e.what());
        return false;
    }
}

int main() {
    const Tree good = make_tree(3.0f);
    if (!report("valid tree", good)) return 1;

    Quorix::Queries::nclosest::options options(2);
    Quorix::Queries::neighborhood<Point> found;
    Quorix::TraversalStack<Point> stack;
    Quorix::Queries::nclosest::search_exact(good, Point(2.2f, 0.4f), options, found, stack);
    for (const auto& record : found)
        std::printf("  nearest to (2.2, 0.4): #%llu at squared distance %g\n",
                    static_cast<unsigned long long>(record.index), static_cast<double>(record.squared_distance));

    // Leaf 3's box stops at x = 2.5, short of point 3 at x = 3: a query could skip
    // the leaf while point 3 is the nearest.
    const Tree broken = make_tree(2.5f);
    if (report("box too small", broken)) return 1;
    return 0;
}
