#include "cmd/rarada/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "cmd/rarada/test_output.h"

namespace rarada::cmd {
namespace {

TEST(VersionTest, FiveLabelsInANineCharacterColumn) {
  const buildinfo::Info info = buildinfo::Resolve(buildinfo::ThisBuild());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"version", "0.5.0"},
      {"commit", info.commit},
      {"built", info.date},
      {"compiler", buildinfo::Toolchain()},
      {"platform", "linux/amd64"},
  };
  std::string expected;
  for (const auto& [label, value] : want) expected += base::PadRight(label, 9) + value + "\n";

  StringOutput out;
  ASSERT_TRUE(RunVersion(out).has_value());
  EXPECT_EQ(out.Text(), expected);
  EXPECT_EQ(out.Text().substr(0, 15), "version  0.5.0\n");
}

TEST(VersionTest, FailedWriteIsTheCommandsError) {
  FailingOutput out;
  auto written = RunVersion(out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "write output: write /dev/stdout: broken pipe");
}

}  // namespace
}  // namespace rarada::cmd
