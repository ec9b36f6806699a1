#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace rarada::base {
namespace {

class FsTest : public ::testing::Test {
 protected:
  rarada::testing::TempDir temp_{"base-fs"};
  const std::string dir_ = temp_.path();
};

TEST_F(FsTest, ReadFileGivesTheBytesOrTheErrno) {
  const std::string path = dir_ + "/data";
  std::string bytes(200000, 'a');
  bytes[7] = '\0';
  std::ofstream(path, std::ios::binary) << bytes;
  auto got = ReadFile(path);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, bytes);

  auto missing = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/absent: No such file or directory");
  const auto* sys = As<SysErrno>(missing.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->value, ENOENT);

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "read " + dir_ + ": Is a directory");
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
  EXPECT_EQ(*ReadFile(path), bytes);

  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto failed = WriteAll(read_only.get(), "x", "the file");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "write the file: Bad file descriptor");
}

}  // namespace
}  // namespace rarada::base
