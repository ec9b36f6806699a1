#include "base/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace rarada::base {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(RemoveTreeTest, RemovesNestedTreesAndLeavesWhatLinksPointAt) {
  testing::TempDir tmp;
  const fs::path outside = fs::path(tmp.path()) / "outside";
  fs::create_directories(outside / "kept");
  Touch(outside / "kept" / "file");

  const fs::path tree = fs::path(tmp.path()) / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  Touch(tree / "a" / "b" / "c" / "deep");
  Touch(tree / "top");
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "kept" / "file", tree / "file-link");
  ::mkfifo((tree / "a" / "fifo").c_str(), 0600);
  // A directory without any permission is still emptied: root removes
  // through descriptors, not by path.
  fs::create_directories(tree / "locked" / "inner");
  ::chmod((tree / "locked").c_str(), 0);

  ASSERT_TRUE(RemoveTree(tree.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "kept" / "file"));
}

TEST(RemoveTreeTest, AFinalLinkIsRemovedItselfAndAMissingPathIsNoError) {
  testing::TempDir tmp;
  const fs::path target = fs::path(tmp.path()) / "target";
  fs::create_directories(target / "sub");
  const fs::path link = fs::path(tmp.path()) / "link";
  fs::create_directory_symlink(target, link);

  ASSERT_TRUE(RemoveTree(link.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target / "sub"));
  EXPECT_TRUE(RemoveTree((fs::path(tmp.path()) / "missing").string()));
  EXPECT_TRUE(RemoveTree((fs::path(tmp.path()) / "missing" / "deeper").string()));
}

TEST(RemoveTreeTest, NeverEntersAnotherFileSystem) {
  testing::TempDir tmp;
  const fs::path tree = fs::path(tmp.path()) / "tree";
  const fs::path mounted = tree / "mnt";
  fs::create_directories(mounted);
  ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0) << errno;
  Touch(mounted / "inside");
  Touch(tree / "beside");

  auto removed = RemoveTree(tree.string());
  ASSERT_FALSE(removed);
  EXPECT_EQ(ErrnoOf(removed.error()), EXDEV);
  EXPECT_TRUE(removed.error().Text().starts_with("remove " + tree.string() + ": ")) << removed.error().Text();
  EXPECT_TRUE(fs::exists(mounted / "inside"));
  EXPECT_FALSE(fs::exists(tree / "beside"));  // the rest went on

  ASSERT_EQ(::umount(mounted.c_str()), 0);
  EXPECT_TRUE(RemoveTree(tree.string()));
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
}  // namespace rarada::base
