#include "base/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "tests/support/file_text.h"
#include "tests/support/kill_while_writing.h"
#include "tests/support/temp_dir.h"

namespace rarada::base {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class ReplaceFileTest : public ::testing::Test {
 protected:
  std::vector<std::string> DirNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  rarada::testing::TempDir temp_{"base-replace"};
  const std::string dir_ = temp_.path();
};

TEST_F(ReplaceFileTest, SwapsInAPrivateFileAndLeavesNothingBeside) {
  const std::string path = dir_ + "/state.json";
  std::ofstream(path) << std::string(100000, 'x');
  ::chmod(path.c_str(), 0644);
  const mode_t umask_was = ::umask(0077 ^ 0777);  // a umask that would leave the owner nothing
  auto replaced = ReplaceFile(path, "new");
  ::umask(umask_was);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  EXPECT_EQ(*rarada::testing::FileText(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(DirNames(), ElementsAre("state.json"));
}

// Each step fails in its own words, which a caller chooses; an empty step
// passes the cause on as it is.
TEST_F(ReplaceFileTest, FailuresKeepTheOldFileRemoveTheTemporaryAndSayTheirStep) {
  const std::string path = dir_ + "/state.json";
  std::filesystem::create_directory(path);  // a non-empty directory cannot be renamed over
  std::ofstream(path + "/keep") << "old";
  const std::string temp = dir_ + "/state\\.json\\.[0-9a-f]{16}\\.tmp";
  const ReplaceSteps worded{.create = "create temp state", .write = "write state", .rename = "rename state"};
  const ReplaceSteps unwrapped{.write = ""};
  const ReplaceSteps defaults;
  const ReplaceWriter fails = [](int, const std::string&) -> Expected<void> { return Fail("no room"); };
  const ReplaceWriter writes = [](int fd, const std::string& temp_path) { return WriteAll(fd, "new", temp_path); };

  struct Case {
    std::string name;
    std::string path;
    const ReplaceWriter& write;
    const ReplaceSteps& steps;
    std::string error;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"rename over a directory", path, writes, defaults,
       "rename into place: rename " + temp + " " + dir_ + "/state\\.json: Is a directory"},
      {"worded rename", path, writes, worded, "rename state: rename " + temp + " .*"},
      {"writer fails", dir_ + "/other.json", fails, worded, "write state: no room"},
      {"writer fails, unwrapped", dir_ + "/other.json", fails, unwrapped, "no room"},
      {"no directory", dir_ + "/absent/state.json", writes, worded,
       "create temp state: open " + dir_ + "/absent/state\\.json\\.[0-9a-f]{16}\\.tmp: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReplaceFileWith(c.path, c.write, c.steps);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), MatchesRegex(c.error));
    EXPECT_THAT(DirNames(), ElementsAre("state.json"));
    EXPECT_TRUE(std::filesystem::exists(path + "/keep"));
  }
}

TEST_F(ReplaceFileTest, TemporaryNamesAreTheTargetsOwn) {
  struct Case {
    std::string name;
    bool temporary;
  };
  const std::vector<Case> cases = {
      {"files.json.0123456789abcdef.tmp", true},
      {"files.json.0123456789ABCDEF.tmp", false},
      {"files.json.0123456789abcde.tmp", false},
      {"files.json.0123456789abcdef0.tmp", false},
      {"files.json.0123456789abcdef.tmpx", false},
      {"files.json-0123456789abcdef.tmp", false},
      {"other.json.0123456789abcdef.tmp", false},
      {"files.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReplaceTemporary(c.name, "files.json"), c.temporary) << c.name;
  EXPECT_TRUE(IsReplaceTemporary("other.json.0123456789abcdef.tmp", ""));
  EXPECT_FALSE(IsReplaceTemporary(".0123456789abcdef.tmp", ""));
  EXPECT_FALSE(IsReplaceTemporary("other.json.0123456789abcdef.tmpx", ""));
}

// What a replace cut short left is gone at the owner's next start; the
// temporary files of other targets and other files stay.
TEST_F(ReplaceFileTest, LeftoversOfTheTargetAreRemoved) {
  const std::string path = dir_ + "/files.json";
  std::ofstream(path) << "current";
  for (const char* name : {"files.json.00000000000000aa.tmp", "files.json.ffffffffffffffff.tmp",
                           "units.json.00000000000000aa.tmp", "files.json.partial", "notes"}) {
    std::ofstream(dir_ + "/" + name) << "x";
  }
  std::filesystem::create_directory(dir_ + "/files.json.0000000000000000.tmp");
  RemoveReplaceLeftovers(path);
  EXPECT_THAT(DirNames(), ElementsAre("files.json", "files.json.0000000000000000.tmp", "files.json.partial", "notes",
                                      "units.json.00000000000000aa.tmp"));
  RemoveReplaceLeftovers(dir_ + "/absent/files.json");  // nothing to do, no failure

  // The owner of the whole directory sweeps every target's.
  RemoveReplaceLeftoversIn(dir_);
  EXPECT_THAT(DirNames(), ElementsAre("files.json", "files.json.0000000000000000.tmp", "files.json.partial", "notes"));
}

TEST_F(ReplaceFileTest, AKilledReplaceLeavesAWholeFileAndItsOwnerRemovesTheRest) {
  const std::string path = dir_ + "/state.json";
  const std::string body(65536, 'x');
  testing::KillWhileWriting(
      40, [&](long n) { (void)ReplaceFile(path, std::to_string(n) + ":" + body); },
      [&] {
        RemoveReplaceLeftovers(path);
        auto names = DirNames();
        if (names.empty()) return;  // killed before its first rename
        EXPECT_THAT(names, ElementsAre("state.json"));
        EXPECT_TRUE(rarada::testing::FileText(path)->ends_with(":" + body));
      });
}

}  // namespace
}  // namespace rarada::base
