#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace rarada::base {
namespace {

TEST(ReadRegularFileTest, ReadsUpToTheBoundAndRefusesWhatIsNotAFile) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/key";
  std::ofstream(file) << "12345678";
  const std::string link_to_file = dir.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link_to_file.c_str()), 0);
  const std::string link_to_device = dir.path() + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", link_to_device.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::size_t max;
    std::string want;   // the content, when it is read
    std::string error;  // else the error
  };
  const std::vector<Case> cases = {
      {file, 8, "12345678", ""},
      {link_to_file, 100, "12345678", ""},
      {file, 7, "", file + " is larger than 7 bytes"},
      {link_to_device, 100, "", link_to_device + " is not a regular file"},
      {fifo, 100, "", fifo + " is not a regular file"},
      {dir.path(), 100, "", dir.path() + " is not a regular file"},
      {dir.path() + "/missing", 100, "", "open " + dir.path() + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadRegularFile(c.path, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  EXPECT_EQ(ErrnoOf(ReadRegularFile(dir.path() + "/missing", 1).error()), ENOENT);
}

}  // namespace
}  // namespace rarada::base
