#include "base/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace rarada::base {
namespace {

struct Node {
  int id;
  ListLink<Node> link;
};
using List = IntrusiveList<Node, &Node::link>;

std::vector<int> Ids(List& list) {
  std::vector<int> ids;
  list.Clear([&ids](Node& n) { ids.push_back(n.id); });
  return ids;
}

// Taking off the first, a middle or the last element keeps both ends right:
// what is pushed after it still goes to the back, in order.
TEST(IntrusiveListTest, RemovingAnyElementKeepsTheOrderAndBothEnds) {
  struct Case {
    int removed;
    std::vector<int> left;
  };
  for (const Case& c : {Case{0, {1, 2, 9}}, Case{1, {0, 2, 9}}, Case{2, {0, 1, 9}}}) {
    Node nodes[] = {{0, {}}, {1, {}}, {2, {}}};
    Node last{9, {}};
    List list;
    for (Node& n : nodes) list.PushBack(n);
    list.Remove(nodes[c.removed]);
    EXPECT_EQ(nodes[c.removed].link.prev, nullptr);
    EXPECT_EQ(nodes[c.removed].link.next, nullptr);
    list.PushBack(last);
    EXPECT_EQ(list.size(), 3u) << c.removed;
    EXPECT_EQ(Ids(list), c.left) << c.removed;
  }
}

TEST(IntrusiveListTest, TheOnlyElementTakenOffLeavesItEmptyAndReusable) {
  Node a{1, {}};
  Node b{2, {}};
  List list;
  list.PushBack(a);
  list.Remove(a);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.front(), nullptr);
  list.PushBack(b);
  list.PushBack(a);
  EXPECT_EQ(list.front(), &b);
  EXPECT_EQ(Ids(list), (std::vector<int>{2, 1}));
  EXPECT_TRUE(list.empty());
  // Cleared elements are off the list: they go on again as new.
  list.PushBack(a);
  EXPECT_EQ(Ids(list), (std::vector<int>{1}));
}

}  // namespace
}  // namespace rarada::base
