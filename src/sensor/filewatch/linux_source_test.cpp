#include "sensor/filewatch/linux_source.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace rarada::sensor::filewatch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Waits for a state that the source's own task reaches; false after ten
// seconds (a broken test fails instead of hanging).
bool Eventually(const std::function<bool()>& done) { return testing::WaitUntil(done, 10s, 1ms); }

ScanParams Params(std::vector<std::string> roots, int depth = 2) { return ScanParams{std::move(roots), depth, 256, 1 << 20}; }

TEST(LinuxSourceTest, WatchesTheDirectoriesWithinDepthAndAMissingRootsParent) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  std::filesystem::create_directories(root + "/a/b/c");
  std::filesystem::create_directories(root + "/d");
  Touch(root + "/file");
  ASSERT_EQ(::symlink(root.c_str(), (root + "/loop").c_str()), 0);
  const std::string absent = tmp.path() + "/later/x";
  std::filesystem::create_directories(tmp.path() + "/later");

  auto source = LinuxSource::Prepare(Params({absent, root}));
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  EXPECT_THAT((*source)->Watched(), ElementsAre(tmp.path() + "/later", root, root + "/a", root + "/a/b", root + "/d"));

  auto none = LinuxSource::Prepare(Params({tmp.path() + "/nowhere/x"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "watch " + tmp.path() + "/nowhere: No such file or directory");
}

TEST(LinuxSourceTest, AWatchTheKernelDropsLeavesTheWatchedSet) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  std::filesystem::create_directories(root + "/sub");
  auto source = LinuxSource::Prepare(Params({root}));
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  ASSERT_TRUE((*source)->Start().has_value());
  ASSERT_THAT((*source)->Watched(), ElementsAre(root, root + "/sub"));

  std::filesystem::remove(root + "/sub");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  // The drop comes in as an event of its own; the watched set has let go
  // of the directory by the time it is delivered.
  while ((*source)->Watched().size() != 1) {
    ASSERT_TRUE((*source)->Notifications().Recv(ctx).has_value()) << "no notification";
  }
  std::filesystem::create_directories(root + "/sub");
  auto snap = (*source)->Snapshot(ctx);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_FALSE(snap->watch_err) << snap->watch_err.Text();
  // Watched again, so changes inside it are seen again.
  EXPECT_THAT((*source)->Watched(), ElementsAre(root, root + "/sub"));
  Touch(root + "/sub/new");
  EXPECT_TRUE((*source)->Notifications().Recv(ctx).has_value());
  EXPECT_TRUE((*source)->Close().has_value());
  EXPECT_TRUE((*source)->Close().has_value());
  EXPECT_TRUE((*source)->Notifications().Closed());
}

TEST(LinuxSourceTest, ADroppedNotificationIsCountedAndHandedOnWithTheNextOne) {
  testing::TempDir tmp;
  const std::string root = tmp.path() + "/r";
  std::filesystem::create_directories(root);
  auto source = LinuxSource::Prepare(Params({root}));
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  // A burst before anyone reads: 100 creations, one event each.
  for (int i = 0; i < 100; ++i) Touch(root + "/f" + std::to_string(i));
  ASSERT_TRUE((*source)->Start().has_value());
  LinuxSource& s = **source;
  ASSERT_TRUE(Eventually([&] { return s.PendingLoss() == 100 - LinuxSource::kQueueSize; }));
  EXPECT_EQ(s.Notifications().Len(), LinuxSource::kQueueSize);

  for (std::size_t i = 0; i < LinuxSource::kQueueSize; ++i) {
    auto note = s.Notifications().TryRecv();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->loss, 0u);
    EXPECT_FALSE(note->err);
  }
  Touch(root + "/one-more");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto next = s.Notifications().Recv(ctx);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->loss, 68u);
  EXPECT_EQ(s.PendingLoss(), 0u);
}

}  // namespace
}  // namespace rarada::sensor::filewatch
