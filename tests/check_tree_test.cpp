// check_tree against hand-broken trees: each break is reported as invalid_argument
// naming the node (depth-first from the header, which is node 0) and the problem.
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/quorix.hpp>

#include "support/hand_tree.hpp"
#include "support/points.hpp"

namespace {

using namespace quorix_test;
using Quorix::KdTree;
using Quorix::KdTreeNode;
using Quorix::vector2f;
using Quorix::vectorNf;

template <class P>
using Tree = KdTree<P, Quorix::BalancedSplitPolicy>;
template <class P>
using Nodes = NodeBlock<P>;

// Node 0 the header, 1 the root splitting x at 1.5, 2 and 3 its leaves:
//   points (0, 0) (1, 1) in node 2, (2, 0) (3, 1) in node 3; tight boxes.
template <class P>
Tree<P> valid_tree(const std::function<void(Nodes<P>&, std::vector<P>&)>& edit = {}) {
    return hand_tree<P>({point<P>({0, 0}), point<P>({1, 1}), point<P>({2, 0}), point<P>({3, 1})},
                        {link(1), inner(2, 3, 0, 1.5f), leaf({0, 1}), leaf({2, 3})}, edit);
}

template <class P>
struct BrokenCase {
    const char* what;
    std::function<void(Nodes<P>&, std::vector<P>&)> edit;
    std::vector<std::string> message_parts;  // each must appear in the message
};

template <class P>
void expect_rejected(const std::vector<BrokenCase<P>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Tree<P> tree = valid_tree<P>(c.edit);
        try {
            Quorix::check_tree(tree);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            for (const std::string& part : c.message_parts)
                EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' missing in: " << message;
        }
    }
}

template <class P>
std::vector<BrokenCase<P>> common_cases() {
    const float nan_value = std::numeric_limits<float>::quiet_NaN();
    return {
        {"inner node without a second child",
         [](Nodes<P>& n, std::vector<P>&) { n[1].second_child = nullptr; },
         {"node 1", "second child"}},
        {"split dimension out of range",
         [](Nodes<P>& n, std::vector<P>&) { n[1].split_dimension = 2; },
         {"node 1", "split dimension 2"}},
        {"index out of range",
         [](Nodes<P>& n, std::vector<P>&) { n[3].indices.push_back(4); },
         {"node 3", "index 4", "point count 4"}},
        {"a point named twice in one leaf",
         [](Nodes<P>& n, std::vector<P>&) {
             n[2].indices = {0, 1, 0};
         },
         {"node 2", "point 0", "more than one"}},
        {"a point named by two leaves",
         [](Nodes<P>& n, std::vector<P>&) {
             n[3].indices.push_back(1);
             n[3].box.lower[0] = 1.0f;
         },
         {"node 3", "point 1", "more than one"}},
        {"a point outside its leaf's box",
         [](Nodes<P>& n, std::vector<P>&) { n[2].box.upper[0] = 0.5f; },
         {"node 2", "point 1", "outside", "coordinate 0"}},
        {"a point moved out of its leaf's box",
         [](Nodes<P>&, std::vector<P>& p) { p[3][1] = 1.25f; },
         {"node 3", "point 3", "outside", "coordinate 1"}},
        {"a NaN box corner",
         [nan_value](Nodes<P>& n, std::vector<P>&) { n[3].box.lower[1] = nan_value; },
         {"node 3", "outside", "coordinate 1"}},
        {"a box that does not enclose a deeper point",
         [](Nodes<P>& n, std::vector<P>&) { n[1].box.upper[1] = 0.5f; },
         {"node 1", "does not enclose", "coordinate 1"}},
        {"the header's box is not read when it has a child, the root's is",
         [](Nodes<P>& n, std::vector<P>&) {
             n[0].box.upper[0] = -100.0f;
             n[1].box.lower[0] = 0.5f;
         },
         {"node 1", "does not enclose", "coordinate 0"}},
        {"a cycle back to the root",
         [](Nodes<P>& n, std::vector<P>&) {
             n[3].first_child = &n[1];
             n[3].second_child = &n[2];
         },
         {"node 3", "reached twice"}},
        {"a node linked to itself",
         [](Nodes<P>& n, std::vector<P>&) { n[1].first_child = &n[1]; },
         {"node 1", "reached twice"}},
        {"one node shared by both links",
         [](Nodes<P>& n, std::vector<P>&) { n[1].second_child = &n[2]; },
         {"node 1", "reached twice"}},
        {"a link back to the header",
         [](Nodes<P>& n, std::vector<P>&) { n[1].second_child = &n[0]; },
         {"node 1", "reached twice"}},
    };
}

TEST(CheckTree, AcceptsValidTrees) {
    EXPECT_NO_THROW(Quorix::check_tree(valid_tree<vector2f>()));
    EXPECT_NO_THROW(Quorix::check_tree(valid_tree<vectorNf>()));
    // The header as the only leaf, with and without points.
    EXPECT_NO_THROW(Quorix::check_tree(valid_tree<vector2f>([](Nodes<vector2f>& n, std::vector<vector2f>&) {
        n[0].first_child = nullptr;
        n[0].indices = {3, 0, 2};
    })));
    KdTreeNode<vector2f> header;
    Tree<vector2f> empty;
    empty.header = &header;
    EXPECT_NO_THROW(Quorix::check_tree(empty));
    // A point named by no leaf is allowed: it is never found, but nothing breaks.
    EXPECT_NO_THROW(Quorix::check_tree(
        valid_tree<vector2f>([](Nodes<vector2f>& n, std::vector<vector2f>&) { n[3].indices = {3}; })));
}

TEST(CheckTree, RejectsBrokenTrees) {
    expect_rejected(common_cases<vector2f>());
    expect_rejected(common_cases<vectorNf>());
}

TEST(CheckTree, RejectsTreesWithoutHeader) {
    Tree<vector2f> tree;
    try {
        Quorix::check_tree(tree);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("header"), std::string::npos) << e.what();
    }
}

TEST(CheckTree, RejectsNdDimensionMismatches) {
    expect_rejected(std::vector<BrokenCase<vectorNf>>{
        {"a box corner with too few coordinates",
         [](Nodes<vectorNf>& n, std::vector<vectorNf>&) { n[2].box.upper = vectorNf(1, 5.0f); },
         {"node 2", "box corners", "2 coordinates"}},
        {"a box corner with too many coordinates",
         [](Nodes<vectorNf>& n, std::vector<vectorNf>&) { n[1].box.lower = vectorNf(3, -5.0f); },
         {"node 1", "box corners"}},
        {"a point of another dimension count",
         [](Nodes<vectorNf>&, std::vector<vectorNf>& p) { p[2] = vectorNf(3, 2.0f); },
         {"point 2", "3 coordinates"}},
        {"the header leaf's box in an empty tree",
         [](Nodes<vectorNf>& n, std::vector<vectorNf>& p) {
             p.clear();
             n[0].first_child = nullptr;
             n[0].box.upper = vectorNf(1, 0.0f);
         },
         {"node 0", "box corners"}},
    });
}

}  // namespace
