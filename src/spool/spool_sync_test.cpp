// What reaches the kernel when an event is spooled, seen by strace(1): the
// file is synced before its rename and the directory after it, so that a
// power cut can neither bring back an empty event nor lose its name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spool/spool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/traced_child.h"

namespace rarada::spool {
namespace {

using rarada::testing::FindCall;

TEST(SpoolSyncTest, TheFileIsSyncedBeforeItsRenameAndTheDirectoryAfter) {
  rarada::testing::TempDir temp("spool_sync_test");
  const std::string dir = temp.path() + "/spool";
  const rarada::testing::Traced traced = rarada::testing::TraceChild(
      "fsync,fdatasync,rename,renameat,renameat2,link",
      [&] {
        auto spool = Spool::Open(dir, 0);
        if (!spool) return 3;
        report::Event event;
        event.message = "synced";
        event.level = 200;
        return (*spool)->Add(event) ? 0 : 4;
      },
      temp.path() + "/strace.log");
  ASSERT_TRUE(traced.attached) << "strace did not attach (scripts/install-deps installs it)";
  EXPECT_EQ(traced.exit_status, 0);

  const std::vector<std::string>& lines = traced.lines;
  const std::string name = "00000000000000000001.event.json";
  const int file_sync = FindCall(lines, 0, "fsync(", "<" + dir + "/" + name + ".partial>) = 0");
  const int rename = FindCall(lines, file_sync, "renameat2(", "\"" + dir + "/" + name + "\"");
  const int dir_sync = FindCall(lines, rename, "fsync(", "<" + dir + ">) = 0");
  EXPECT_GE(file_sync, 0) << traced.Text();
  EXPECT_GT(rename, file_sync) << traced.Text();
  EXPECT_GT(dir_sync, rename) << traced.Text();
}

}  // namespace
}  // namespace rarada::spool
