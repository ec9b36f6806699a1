#include "report/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"

namespace rarada::report {
namespace {

TEST(AsciiVersion, KeepsOnlyShortPrintableAscii) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string unreportable(kUnreportableVersion);
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3"},
      {"  1.2.3 \n", "1.2.3"},
      {"1.2.3 beta", "1.2.3 beta"},  // an inner space is printable
      {"", unreportable},
      {"   ", unreportable},
      {"1.2\t3", unreportable},
      {"1.2.3\x7f", unreportable},
      {"1.2.\xc3\xa9", unreportable},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), unreportable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiVersion(c.in), c.want);
  }
}

TEST(ParseZarnVersion, AcceptsTwoOrThreeShortNumbersOnly) {
  struct Case {
    std::string in;
    std::optional<ZarnVersion> want;
  };
  const std::vector<Case> cases = {
      {"2.7.0", ZarnVersion{2, 7, 0}},
      {"2.1", ZarnVersion{2, 1, 0}},
      {"02.1", ZarnVersion{2, 1, 0}},
      {"999999999.0.1", ZarnVersion{999999999, 0, 1}},
      {"1234567890.0.0", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"7", std::nullopt},
      {"1.", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseZarnVersion(c.in), c.want);
  }
}

TEST(ZarnVersion, OrdersByComponentAndPrintsThreeNumbers) {
  EXPECT_LT((ZarnVersion{1, 9, 9}), (ZarnVersion{2, 0, 0}));
  EXPECT_LT((ZarnVersion{2, 0, 9}), (ZarnVersion{2, 1, 0}));
  EXPECT_LT((ZarnVersion{2, 1, 0}), (ZarnVersion{2, 1, 1}));
  EXPECT_FALSE((ZarnVersion{2, 1, 0}) < (ZarnVersion{2, 1, 0}));
  EXPECT_EQ((ZarnVersion{2, 7, 0}).String(), "2.7.0");
}

TEST(MustZarnVersion, StopsTheProgramOnABadMinimum) {
  EXPECT_EQ(MustZarnVersion("0.0.0"), (ZarnVersion{0, 0, 0}));
  EXPECT_DEATH(MustZarnVersion("1.x"), "report: zarn minimum \"1.x\" is not x.y.z");
}

TEST(UserAgent, NamesTheAgentAndPlatform) {
  EXPECT_EQ(UserAgent("0.5.0", "linux/amd64"), "Quorlane-Rarada/0.5.0 (linux/amd64)");
  EXPECT_EQ(UserAgent(), "Quorlane-Rarada/" + AsciiVersion(buildinfo::Version()) + " (" + buildinfo::Platform() + ")");
}

TEST(HexCommit, KeepsOnlyUpToFortyHexDigits) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdefABCDEF0123456789abcdef01", "0123456789abcdefABCDEF0123456789abcdef01"},
      {"abc123", "abc123"},
      {std::string(41, 'a'), ""},
      {"unknown", ""},
      {"abc-dirty", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HexCommit(c.in), c.want);
  }
}

}  // namespace
}  // namespace rarada::report
