// The executable's front door as a shell user meets it: what lands on
// standard output and standard error, and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <vector>

#include "base/text.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace rarada::e2e {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr std::string_view kUsage =
    "rarada - add-ons for QuorLane\n"
    "\n"
    "usage:\n"
    "  rarada <command> [flags]\n"
    "\n"
    "commands:\n"
    "  agent     run every check in a config file on its schedule\n"
    "  check     run one check once and report or print the event\n"
    "  list      list the available addons\n"
    "  browser-runner\n"
    "            run the browser runner service (browser boxes only)\n"
    "  version   print the version\n"
    "  help      print this message\n"
    "\n"
    "run \"rarada agent -h\" or \"rarada check -h\" for their flags.\n";

Finished MustRun(const std::vector<std::string>& args, RunOptions options = {}) {
  auto finished = RunRarada(args, options);
  EXPECT_TRUE(finished.has_value()) << finished.error().Text();
  return finished.value_or(Finished{});
}

TEST(EntryTest, HelpFormsPrintTheUsageAndSucceed) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Finished f = MustRun(args);
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(f.out, kUsage);
    EXPECT_EQ(f.err, "");
  }
}

TEST(EntryTest, UnknownCommandFailsWithOneLineOnStandardError) {
  Finished f = MustRun({"-help"});
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "rarada: unknown command \"-help\"; try \"rarada help\"\n");
}

TEST(EntryTest, VersionPrintsFiveAlignedLines) {
  Finished f = MustRun({"version"});
  EXPECT_EQ(f.exit_status, 0);
  EXPECT_EQ(f.err, "");
  EXPECT_THAT(f.out, MatchesRegex("version  0\\.5\\.0\n"
                                  "commit   [^\n]+\n"
                                  "built    [^\n]+\n"
                                  "compiler [^\n]+\n"
                                  "platform linux/amd64\n"));
}

TEST(EntryTest, ClosedStandardOutputIsAFailedWriteNotASignal) {
  Finished f = MustRun({"version"}, RunOptions{.stdout_closed = true});
  EXPECT_EQ(f.signal, 0);
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_THAT(f.err, StartsWith("rarada: write output: write /dev/stdout: "));
  EXPECT_EQ(f.err.find('\n'), f.err.size() - 1) << "one line only";
}

// A configuration path that leads to a device, a FIFO with no writer or a
// directory ends either command at once with one line, never a hang or a
// read without end.
TEST(EntryTest, AConfigurationThatIsNoRegularFileFailsWithOneLine) {
  testing::TempDir tmp("rarada-entry");
  const std::string dir = tmp.path();
  const std::string fifo = dir + "/runner.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero_link = dir + "/zero.yaml";
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"agent", "--config", "/dev/zero", "--check"}, "read config: /dev/zero is not a regular file"},
      {{"agent", "--config", "/", "--check"}, "read config: / is not a regular file"},
      {{"agent", "--config", fifo, "--check"}, "read config: " + fifo + " is not a regular file"},
      {{"agent", "--config", fifo}, "read config: " + fifo + " is not a regular file"},
      {{"browser-runner", "--config", "/dev/zero", "--check"}, "browser runner config: /dev/zero is not a regular file"},
      {{"browser-runner", "--config", zero_link, "--check"},
       "browser runner config: " + zero_link + " is not a regular file"},
      {{"browser-runner", "--config", fifo, "--check"}, "browser runner config: " + fifo + " is not a regular file"},
      {{"browser-runner", "--config", fifo}, "browser runner config: " + fifo + " is not a regular file"},
      {{"browser-runner", "--config", dir}, "browser runner config: " + dir + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Finished f = MustRun(c.args);
    EXPECT_EQ(f.exit_status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "rarada: " + c.err + "\n");
  }
}

}  // namespace
}  // namespace rarada::e2e
