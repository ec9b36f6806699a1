#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace rarada::base {
namespace {

class FsTest : public ::testing::Test {
 protected:
  rarada::testing::TempDir temp_{"base-fs"};
  const std::string dir_ = temp_.path();
};

TEST_F(FsTest, OnlyARealDirectoryOfTheOwnersAloneIsItsOwn) {
  const OwnDirRule mine{"agent", ::geteuid()};
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    OwnDirRule rule;
    std::string want_err;  // after "<path> is not the agent's own directory: "; empty: accepted
  };
  auto dir_with = [](mode_t mode) {
    return [mode](const std::string& path) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  const std::string target = dir_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const Case cases[] = {
      {"private", dir_with(0700), mine, ""},
      {"readable", dir_with(0755), mine, ""},
      {"group-writable", dir_with(0770), mine, "it is writable by its group or others (mode 0770)"},
      {"world-writable", dir_with(01777), mine, "it is writable by its group or others (mode 1777)"},
      {"someone-elses", dir_with(0700), OwnDirRule{"agent", ::geteuid() + 1},
       fmt::format("it is owned by uid {}, not {}", ::geteuid(), ::geteuid() + 1)},
      {"link", [&](const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }, mine,
       "it is a symbolic link"},
      {"dangling", [&](const std::string& path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); }, mine,
       "it is a symbolic link"},
      {"file", [](const std::string& path) { std::ofstream(path) << "x"; }, mine, "it is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    c.make(path);
    auto opened = OpenOwnDir(path, c.rule);
    if (c.want_err.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().Text();
      EXPECT_TRUE(*opened);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), path + " is not the agent's own directory: " + c.want_err);
  }
  auto missing = OpenOwnDir(dir_ + "/absent", mine);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST_F(FsTest, MakeOwnDirAtMakesEachElementAndFollowsNoLink) {
  const OwnDirRule mine{"agent", ::geteuid()};
  UniqueFd parent(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  auto made = MakeOwnDirAt(parent.get(), dir_, "sensor/id-1", 0700, mine);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  for (const std::string sub : {"/sensor", "/sensor/id-1"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  EXPECT_TRUE(MakeOwnDirAt(parent.get(), dir_, "sensor/id-1", 0700, mine).has_value());

  // A link in place of either element: refused, nothing made where it leads.
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir_ + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir_ + "/sensor/id-2").c_str()), 0);
  for (const auto& [sub, link] : {std::pair{"linked/id-1", "/linked"}, std::pair{"sensor/id-2", "/sensor/id-2"}}) {
    SCOPED_TRACE(sub);
    auto refused = MakeOwnDirAt(parent.get(), dir_, sub, 0700, mine);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), dir_ + link + " is not the agent's own directory: it is a symbolic link");
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  auto outside = MakeOwnDirAt(parent.get(), dir_, "../up", 0700, mine);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Text(), dir_ + "/.. is not the agent's own directory: it leads out of its parent");
}

TEST_F(FsTest, MkdirAllMakesWhatIsMissingWithItsMode) {
  const std::string deep = dir_ + "/a/b//c/";
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
  for (const std::string& made : {dir_ + "/a", dir_ + "/a/b", dir_ + "/a/b/c"}) {
    SCOPED_TRACE(made);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(MkdirAll(deep, 0700).has_value());

  std::ofstream(dir_ + "/file") << "x";
  auto blocked = MkdirAll(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Text(), "mkdir " + dir_ + "/file: Not a directory");
  EXPECT_EQ(ErrnoOf(blocked.error()), ENOTDIR);
  EXPECT_EQ(ErrnoOf(Error::New("no errno here")), 0);
}

TEST_F(FsTest, WriteAllWritesEverythingOrNamesThePath) {
  const std::string path = dir_ + "/out";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  std::string bytes(300000, 'b');
  ASSERT_TRUE(WriteAll(fd.get(), bytes, path).has_value());
  fd.reset();
  EXPECT_EQ(*rarada::testing::FileText(path), bytes);

  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto failed = WriteAll(read_only.get(), "x", "the file");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "write the file: Bad file descriptor");
}

}  // namespace
}  // namespace rarada::base
