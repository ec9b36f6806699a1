#include "buildinfo/buildinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace rarada::buildinfo {
namespace {

using ::testing::MatchesRegex;

TEST(ResolveTest, FixedValuesWinOverVersionControl) {
  struct Case {
    std::string name;
    Recorded recorded;
    Info want;
  };
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  const std::vector<Case> cases = {
      {"nothing recorded", {}, {"0.0.0-dev", "unknown", "unknown"}},
      {"modified without revision stays plain dev",
       {.vcs_modified = "true"},
       {"0.0.0-dev", "unknown", "unknown"}},
      {"revision of a modified tree",
       {.vcs_revision = "0123456789abcdef", .vcs_modified = "true"},
       {"0.0.0-dev+0123456789ab-dirty", "0123456789abcdef", "unknown"}},
      {"revision of a clean tree",
       {.vcs_revision = rev, .vcs_time = "2026-12-15T19:23:20Z", .vcs_modified = "false"},
       {"0.0.0-dev+0123456789ab", rev, "2026-12-15T19:23:20Z"}},
      {"modified must read exactly true",
       {.vcs_revision = rev, .vcs_modified = "TRUE"},
       {"0.0.0-dev+0123456789ab", rev, "unknown"}},
      {"short revision is kept whole",
       {.vcs_revision = "abc123", .vcs_modified = "true"},
       {"0.0.0-dev+abc123-dirty", "abc123", "unknown"}},
      {"revision of exactly twelve",
       {.vcs_revision = "0123456789ab"},
       {"0.0.0-dev+0123456789ab", "0123456789ab", "unknown"}},
      {"fixed version ignores the tree state",
       {.version = "0.5.0", .vcs_revision = rev, .vcs_time = "2026-01-02T03:04:05Z",
        .vcs_modified = "true"},
       {"0.5.0", rev, "2026-01-02T03:04:05Z"}},
      {"fixed commit and date win",
       {.version = "0.5.0", .commit = "release-commit", .date = "2026-12-01T00:00:00Z",
        .vcs_revision = rev, .vcs_time = "2026-01-02T03:04:05Z"},
       {"0.5.0", "release-commit", "2026-12-01T00:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Info got = Resolve(c.recorded);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.commit, c.want.commit);
    EXPECT_EQ(got.date, c.want.date);
  }
}

TEST(ThisBuildTest, FixesTheReleaseVersionAndRecordsTheTree) {
  const Recorded& recorded = ThisBuild();
  EXPECT_EQ(recorded.version, "0.5.0");
  EXPECT_EQ(Version(), "0.5.0");
  // The tree may or may not be under git where the build runs; either way
  // the record is whole or empty.
  if (recorded.vcs_revision.empty()) {
    EXPECT_EQ(recorded.vcs_time, "");
    EXPECT_EQ(recorded.vcs_modified, "");
    EXPECT_EQ(Commit(), recorded.commit.empty() ? "unknown" : recorded.commit);
  } else {
    EXPECT_THAT(recorded.vcs_revision, MatchesRegex("[0-9a-f]{40}"));
    EXPECT_THAT(recorded.vcs_time, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    EXPECT_THAT(recorded.vcs_modified, MatchesRegex("true|false"));
  }
}

TEST(ThisBuildTest, NamesToolchainAndPlatform) {
  EXPECT_EQ(Platform(), "linux/amd64");
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(Toolchain(), "g++ " __VERSION__);
  EXPECT_THAT(Toolchain(), MatchesRegex("g\\+\\+ [0-9]+\\.[0-9]+\\.[0-9]+.*"));
#endif
}

}  // namespace
}  // namespace rarada::buildinfo
