// What reaches the kernel when an event is spooled, seen by strace(1): the
// file is synced before its rename and the directory after it, so that a
// power cut can neither bring back an empty event nor lose its name.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "spool/spool.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace rarada::spool {
namespace {

// The tracer of `pid`, from its status file; 0 when it has none.
int TracerOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("TracerPid:")) return std::atoi(line.c_str() + 10);
  }
  return 0;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The index of the first line at or after `from` that starts with `call`
// and holds `part`, or -1.
int Find(const std::vector<std::string>& lines, int from, std::string_view call, std::string_view part) {
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].starts_with(call) && lines[i].find(part) != std::string::npos) return i;
  }
  return -1;
}

TEST(SpoolSyncTest, TheFileIsSyncedBeforeItsRenameAndTheDirectoryAfter) {
  rarada::testing::TempDir temp("spool_sync_test");
  const std::string dir = temp.path() + "/spool";
  const std::string log = temp.path() + "/strace.log";

  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Waits until it is traced, spools one event and leaves at once.
    ::close(go[1]);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    auto spool = Spool::Open(dir, 0);
    if (!spool) ::_exit(3);
    report::Event event;
    event.message = "synced";
    event.level = 200;
    ::_exit((*spool)->Add(event) ? 0 : 4);
  }
  ::close(go[0]);

  const std::string pid_text = std::to_string(child);
  std::vector<std::string> args = {"strace",        "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,link",
                                   "-e",            "signal=none", "-o", log, "-p", pid_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t tracer = -1;
  ASSERT_EQ(::posix_spawnp(&tracer, "strace", nullptr, nullptr, argv.data(), environ), 0)
      << "strace is missing (scripts/install-deps installs it)";

  // Attaching is an event strace does not report otherwise.
  const auto until = base::SteadyNow() + std::chrono::seconds(30);
  while (TracerOf(child) != tracer && base::SteadyNow() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool attached = TracerOf(child) == tracer;
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
  ASSERT_TRUE(attached) << "strace did not attach";

  const std::vector<std::string> lines = Lines(log);
  std::ostringstream all;
  for (const auto& l : lines) all << l << "\n";
  const std::string name = "00000000000000000001.event.json";
  const int file_sync = Find(lines, 0, "fsync(", "<" + dir + "/" + name + ".partial>) = 0");
  const int rename = Find(lines, file_sync, "renameat2(", "\"" + dir + "/" + name + "\"");
  const int dir_sync = Find(lines, rename, "fsync(", "<" + dir + ">) = 0");
  EXPECT_GE(file_sync, 0) << all.str();
  EXPECT_GT(rename, file_sync) << all.str();
  EXPECT_GT(dir_sync, rename) << all.str();
}

}  // namespace
}  // namespace rarada::spool
