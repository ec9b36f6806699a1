#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "browser/runner/scratch/scratch.h"
#include "tests/support/temp_dir.h"

namespace rarada::browser::runner {
namespace {

constexpr long kTmpfsMagic = 0x01021994;

bool IsTmpfs(const std::string& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == kTmpfsMagic;
}

// A work directory on a real tmpfs, unmounted before its parent goes.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() + "/work";
    ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0);
  }
  void TearDown() override { EXPECT_TRUE(scratch_.Unmount(work_)); }

  // Writes `bytes` into a new file in the work directory; false on ENOSPC.
  bool Fill(const std::string& name, std::size_t bytes) {
    base::UniqueFd fd(::open((work_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return false;
    std::string chunk(65536, 'x');
    for (std::size_t done = 0; done < bytes;) {
      std::size_t n = std::min(chunk.size(), bytes - done);
      ssize_t w = ::write(fd.get(), chunk.data(), n);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  testing::TempDir dir_{"runner-scratch"};
  std::string work_;
  TmpfsScratch scratch_;
};

TEST_F(Scratch, MountIsACappedTmpfsOfTheSandboxUser) {
  ASSERT_TRUE(scratch_.Mount(work_, 512));
  ASSERT_TRUE(IsTmpfs(work_));
  struct stat st {};
  ASSERT_EQ(::stat(work_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  struct statfs fs {};
  ASSERT_EQ(::statfs(work_.c_str(), &fs), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize, 512ull << 20);
  EXPECT_EQ(fs.f_files, 32768u);
  EXPECT_FALSE(scratch_.Full(work_));
}

TEST_F(Scratch, LessThanOneMiBLeftIsFull) {
  ASSERT_TRUE(scratch_.Mount(work_, 2));
  ASSERT_TRUE(Fill("a", 1 << 20));
  EXPECT_FALSE(scratch_.Full(work_)) << "exactly 1 MiB left is not yet full";
  ASSERT_TRUE(Fill("b", 512 << 10));
  EXPECT_TRUE(scratch_.Full(work_));
}

TEST_F(Scratch, NoInodeLeftIsFull) {
  ASSERT_TRUE(scratch_.Mount(work_, 1));  // 64 inodes, the root among them
  int made = 0;
  while (made < 100) {
    base::UniqueFd fd(::open((work_ + "/f" + std::to_string(made)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ++made;
  }
  EXPECT_LT(made, 64);
  EXPECT_TRUE(scratch_.Full(work_));
}

TEST_F(Scratch, DirectoryThatIsNoTmpfsNeverCountsAsFull) {
  EXPECT_FALSE(scratch_.Full(work_));
  EXPECT_FALSE(scratch_.Full(dir_.path() + "/absent"));
}

TEST_F(Scratch, UnmountToleratesNothingMountedAndNoDirectory) {
  EXPECT_TRUE(scratch_.Unmount(work_));
  EXPECT_TRUE(scratch_.Unmount(dir_.path() + "/absent"));
}

TEST_F(Scratch, BusyMountIsDetached) {
  ASSERT_TRUE(scratch_.Mount(work_, 1));
  base::UniqueFd open_inside(::open((work_ + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(open_inside);
  ASSERT_TRUE(scratch_.Unmount(work_));
  EXPECT_FALSE(IsTmpfs(work_));
}

TEST_F(Scratch, MountFailureIsTheSystemCall) {
  auto failed = scratch_.Mount(dir_.path() + "/absent", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(base::ErrnoOf(failed.error()), ENOENT);
  EXPECT_FALSE(scratch_.Mount(work_, 0));
}

}  // namespace
}  // namespace rarada::browser::runner
