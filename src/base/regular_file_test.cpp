#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace rarada::base {
namespace {

// Every kind of thing a configured or stored path can lead to: each is read
// or refused at once (a FIFO with no writer, a device and /dev/zero through
// a link included), and the refusal says which kind it met.
TEST(ReadRegularFileTest, ReadsUpToTheBoundAndRefusesWhatIsNotAFile) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/key";
  std::ofstream(file) << "12345678";
  const std::string empty = dir.path() + "/empty";
  std::ofstream(empty) << "";
  const std::string link_to_file = dir.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link_to_file.c_str()), 0);
  const std::string link_to_device = dir.path() + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", link_to_device.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.path() + "/missing";

  constexpr auto kFollow = FinalLink::kFollow;
  constexpr auto kRefuse = FinalLink::kRefuse;
  struct Case {
    std::string path;
    std::size_t max;
    FinalLink link;
    std::string want;   // the content, when it is read
    std::string error;  // else the error
    ReadFailure::Kind kind = ReadFailure::kNotRegular;
  };
  const std::vector<Case> cases = {
      {file, 8, kFollow, "12345678", ""},
      {file, 8, kRefuse, "12345678", ""},
      {empty, 8, kRefuse, "", ""},
      {link_to_file, 100, kFollow, "12345678", ""},
      {link_to_file, 100, kRefuse, "", "open " + link_to_file + ": Too many levels of symbolic links",
       ReadFailure::kOpen},
      {file, 7, kFollow, "", file + " is larger than 7 bytes", ReadFailure::kTooLarge},
      {link_to_device, 100, kFollow, "", link_to_device + " is not a regular file"},
      {link_to_device, 100, kRefuse, "", "open " + link_to_device + ": Too many levels of symbolic links",
       ReadFailure::kOpen},
      {"/dev/null", 100, kFollow, "", "/dev/null is not a regular file"},
      {fifo, 100, kFollow, "", fifo + " is not a regular file"},
      {fifo, 100, kRefuse, "", fifo + " is not a regular file"},
      {dir.path(), 100, kFollow, "", dir.path() + " is not a regular file"},
      {missing, 100, kRefuse, "", "open " + missing + ": No such file or directory", ReadFailure::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.link == kRefuse ? " (links refused)" : ""));
    const auto start = std::chrono::steady_clock::now();
    auto got = ReadRegularFile(c.path, c.max, c.link);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      ASSERT_NE(ReadFailureOf(got.error()), nullptr);
      EXPECT_EQ(ReadFailureOf(got.error())->kind, c.kind);
    }
  }
  EXPECT_EQ(ErrnoOf(ReadRegularFile(missing, 1).error()), ENOENT);
}

// A file whose size says nothing (the kernel's own files report 0) is still
// read whole, and still cut off at the bound.
TEST(ReadRegularFileTest, KernelFilesAreReadToTheBound) {
  auto self = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_NE(self->find("Pid:"), std::string::npos);
  auto cut = ReadRegularFile("/proc/self/status", 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "/proc/self/status is larger than 10 bytes");
}

// Sizes on either side of the reader's steps (the size fstat gives, the
// first guess for a file that gives none, each growth) are read whole at a
// bound of their own size and refused one byte below it.
TEST(ReadRegularFileTest, EverySizeIsReadWholeAtItsBound) {
  testing::TempDir dir;
  for (std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                           std::size_t{16384}, std::size_t{16385}, std::size_t{70001}}) {
    SCOPED_TRACE(size);
    const std::string file = dir.path() + "/f" + std::to_string(size);
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; i += 997) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(file) << content;
    auto whole = ReadRegularFile(file, size);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(*whole, content);
    auto roomy = ReadRegularFile(file, size * 3);
    ASSERT_TRUE(roomy) << roomy.error().Text();
    EXPECT_EQ(*roomy, content);
    auto cut = ReadRegularFile(file, size - 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().Text(), file + " is larger than " + std::to_string(size - 1) + " bytes");
  }
}

// A kernel file longer than the first guess (this process's smaps, many
// pages) is read to its end, and no more room than it needs is kept.
TEST(ReadRegularFileTest, AKernelFileLongerThanAPageIsReadToItsEnd) {
  auto smaps = ReadRegularFile("/proc/self/smaps", 64 << 20);
  ASSERT_TRUE(smaps) << smaps.error().Text();
  ASSERT_GT(smaps->size(), 8192u);
  EXPECT_EQ(smaps->back(), '\n');
  EXPECT_NE(smaps->find("VmFlags:"), std::string::npos);
  EXPECT_LE(smaps->capacity() - smaps->size(), 64u);
  auto cut = ReadRegularFile("/proc/self/smaps", 5000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "/proc/self/smaps is larger than 5000 bytes");
}

}  // namespace
}  // namespace rarada::base
