#include "base/small_vector.h"

#include <gtest/gtest.h>

#include <vector>

namespace rarada::base {
namespace {

std::vector<int> Contents(const SmallVector<int, 3>& v) { return std::vector<int>(v.begin(), v.end()); }

// Pushing past the inline room, popping back below it, emptying it and
// growing again: the elements stay as a plain vector would hold them,
// whichever side of the boundary they are on.
TEST(SmallVectorTest, HoldsItsElementsAcrossTheInlineRoom) {
  SmallVector<int, 3> v;
  std::vector<int> want;
  auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Contents(v), want);
    EXPECT_EQ(v.size(), want.size());
    if (!want.empty()) {
      EXPECT_EQ(v.back(), want.back());
    }
  };
  for (int i = 1; i <= 5; ++i) {
    v.push_back(i);
    want.push_back(i);
    same("push");
  }
  for (int i = 0; i < 4; ++i) {
    v.pop_back();
    want.pop_back();
    same("pop");
  }
  v.push_back(7);
  want.push_back(7);
  same("push after popping below the room");
  v.pop_back();
  v.pop_back();
  want.clear();
  same("emptied");
  for (int i = 10; i < 14; ++i) {
    v.push_back(i);
    want.push_back(i);
  }
  same("grown again");

  SmallVector<int, 3> copy = v;
  v[0] = 99;
  EXPECT_EQ(Contents(copy), (std::vector<int>{10, 11, 12, 13})) << "a copy is its own";
}

TEST(SmallVectorTest, ResizesEitherWay) {
  struct Case {
    std::size_t from;
    std::size_t to;
  };
  for (const Case& c : std::vector<Case>{{0, 2}, {2, 5}, {5, 2}, {5, 0}, {1, 3}, {4, 6}}) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
    SmallVector<int, 3> v;
    std::vector<int> want;
    for (std::size_t i = 0; i < c.from; ++i) {
      v.push_back(static_cast<int>(i) + 1);
      want.push_back(static_cast<int>(i) + 1);
    }
    v.resize(c.to);
    want.resize(c.to);
    EXPECT_EQ(Contents(v), want);
  }
  EXPECT_EQ(Contents(SmallVector<int, 3>(4)), (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace rarada::base
