#include "exec/lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace rarada::exec {
namespace {

using ::testing::HasSubstr;

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/a");
    std::filesystem::create_directories(dir_ + "/b");
    std::filesystem::create_directories(dir_ + "/b/tool");  // a directory named like the program
    File("a/tool", 0755);
    File("a/plain", 0644);
    File("b/other", 0755);
    File("here", 0755);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
  }
  void File(const std::string& rel, mode_t mode) {
    std::string path = dir_ + "/" + rel;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }

  rarada::testing::TempDir temp_{"rarada-lookup"};
  const std::string dir_ = temp_.path();
  std::filesystem::path old_cwd_;
};

TEST_F(LookPathTest, Cases) {
  std::string a = dir_ + "/a";
  std::string b = dir_ + "/b";
  struct Case {
    std::string name;
    std::string path_list;
    std::string want;   // the path found, or
    std::string error;  // a part of the error text
  };
  std::vector<Case> cases = {
      {"tool", a + ":" + b, a + "/tool", ""},
      {"tool", b + ":" + a, a + "/tool", ""},  // a directory of that name is skipped
      {"other", a + ":" + b, b + "/other", ""},
      {"plain", a, "", "executable file not found in $PATH"},  // not executable
      {"nothing", a + ":" + b, "", "exec: \"nothing\": executable file not found in $PATH"},
      {"here", "", "", "executable file not found in $PATH"},  // no PATH is not the current directory
      {a + "/tool", "", a + "/tool", ""},
      {"a/tool", "", "a/tool", ""},  // a name with a slash is taken as written
      {a + "/plain", b, "", "Permission denied"},
      {b + "/tool", "", "", "Is a directory"},
      // The current directory, however it is named, never supplies a program.
      {"here", ":" + a, "", "exec: \"here\": cannot run executable found relative to current directory"},
      {"here", ".", "", "cannot run executable found relative to current directory"},
      {"tool", "a:" + b, "", "cannot run executable found relative to current directory"},
      {"tool", a + "::.", a + "/tool", ""},  // an absolute match before them wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path_list);
    base::Expected<std::string> got = LookPath(c.name, c.path_list);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace rarada::exec
