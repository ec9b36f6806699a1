#include "exec/excerpt.h"

#include <gtest/gtest.h>

namespace rarada::exec {
namespace {

TEST(StderrExcerptTest, TrimsAndCutsAtTheDetailBound) {
  EXPECT_EQ(StderrExcerpt("  failed: no route\n"), "failed: no route");
  const std::string exact(kStderrExcerptRunes, 'x');
  EXPECT_EQ(StderrExcerpt(exact + "\n"), exact);
  // Multi-byte runes count once each and are never split.
  std::string long_text;
  for (std::size_t i = 0; i < kStderrExcerptRunes + 5; ++i) long_text += "\u00e9";
  std::string want;
  for (std::size_t i = 0; i < kStderrExcerptRunes; ++i) want += "\u00e9";
  EXPECT_EQ(StderrExcerpt(long_text), want + "\u2026");
}

}  // namespace
}  // namespace rarada::exec
