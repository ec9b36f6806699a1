#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "browser/runner/cgroup/cgroup.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unfit_file.h"
#include "tests/support/file_text.h"

namespace rarada::browser::runner {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit = "/system.slice/rarada-browser.service";
constexpr const char* kRun = "bc-0123456789abcdef01234567";

// A cgroup root of plain directories, with the service's own cgroup and
// the /proc/self/cgroup that names it.
class FakeCgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/cgroup";
    unit_dir_ = root_ + kUnit;
    fs::create_directories(unit_dir_);
    WriteProc(std::string("0::") + kUnit + "\n");
    std::ofstream(mounts_) << "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n";
  }
  void WriteProc(const std::string& text) { std::ofstream(proc_, std::ios::trunc) << text; }
  void MarkDelegated(const char* attr) {
    ASSERT_EQ(::setxattr(unit_dir_.c_str(), attr, "1", 1, 0), 0) << std::strerror(errno);
  }
  std::string Read(const std::string& path) {
    auto text = rarada::testing::FileText(path);
    return text ? *text : "<" + text.error().Text() + ">";
  }
  CgroupHost Host() { return {proc_, root_, 4242, mounts_}; }

  testing::TempDir dir_{"runner-cgroup"};
  std::string proc_ = dir_.path() + "/proc-self-cgroup";
  std::string mounts_ = dir_.path() + "/proc-self-mounts";
  std::string root_;
  std::string unit_dir_;
};

TEST_F(FakeCgroupTree, DelegatedSubtreeIsTakenOver) {
  for (const char* attr : {"trusted.delegate", "user.delegate"}) {
    fs::remove_all(unit_dir_ + "/runner");
    ::removexattr(unit_dir_.c_str(), "trusted.delegate");
    ::removexattr(unit_dir_.c_str(), "user.delegate");
    MarkDelegated(attr);
    auto cgroups = NewDelegatedCgroups(Host());
    ASSERT_TRUE(cgroups) << attr << ": " << cgroups.error().Text();
    EXPECT_EQ((*cgroups)->Unit(), kUnit);
    EXPECT_EQ(Read(unit_dir_ + "/runner/cgroup.procs"), "4242");
    EXPECT_EQ(Read(unit_dir_ + "/cgroup.subtree_control"), "+cpu +memory +pids");
  }
}

TEST_F(FakeCgroupTree, RunnerChildOfAnEarlierStartIsReused) {
  MarkDelegated("trusted.delegate");
  fs::create_directories(unit_dir_ + "/runner");
  auto cgroups = NewDelegatedCgroups(Host());
  ASSERT_TRUE(cgroups) << cgroups.error().Text();
  EXPECT_EQ(Read(unit_dir_ + "/runner/cgroup.procs"), "4242");
}

TEST_F(FakeCgroupTree, WithoutADelegatedSubtreeNothingIsManaged) {
  struct Case {
    std::string proc;
    bool delegated;
    std::string err;
  };
  const Case cases[] = {
      {"0::/\n", true, "not in a cgroup v2 subtree of its own"},
      {"4:memory:/x\n1:cpu:/\n", true, "not in a cgroup v2 subtree of its own"},
      {std::string("1:name=systemd:/\n0::") + kUnit + "\n", false,
       std::string("cgroup ") + kUnit + " is not delegated (Delegate=yes)"},
  };
  for (const Case& c : cases) {
    WriteProc(c.proc);
    ::removexattr(unit_dir_.c_str(), "trusted.delegate");
    if (c.delegated) MarkDelegated("trusted.delegate");
    auto delegated = NewDelegatedCgroups(Host());
    ASSERT_FALSE(delegated) << c.proc;
    EXPECT_EQ(delegated.error().Text(), c.err);

    auto capture = std::make_shared<base::CaptureLogHandler>();
    auto cgroups = NewCgroups(base::Logger(capture), Host());
    ASSERT_NE(dynamic_cast<NoCgroups*>(cgroups.get()), nullptr) << c.proc;
    auto warned = capture->Records();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::LogLevel::kWarn);
    EXPECT_EQ(warned[0].message,
              "no delegated cgroup; whether runsc's own cgroups enforce the memory, process and CPU limits on this "
              "host is not known; memory-limit kills will be inferred from exit status");
    ASSERT_EQ(warned[0].attrs.size(), 1u);
    EXPECT_EQ(warned[0].attrs[0].key, "err");
    EXPECT_EQ(warned[0].attrs[0].value, c.err);
    EXPECT_FALSE(fs::exists(unit_dir_ + "/runner"));
  }
  fs::remove(proc_);
  EXPECT_FALSE(NewDelegatedCgroups(Host()));
}

TEST_F(FakeCgroupTree, TheWarningNamesWhatRunscsOwnCgroupsEnforce) {
  const std::string v1 = dir_.path() + "/v1";
  for (const char* name : {"memory", "pids", "cpu,cpuacct", "blkio"}) fs::create_directories(v1 + "/" + name);
  const auto line = [&](const std::string& at, const std::string& options) {
    return "cgroup " + v1 + "/" + at + " cgroup " + options + " 0 0\n";
  };
  const std::string tmpfs = "tmpfs " + v1 + " tmpfs rw,nosuid 0 0\n";
  struct Case {
    std::string name;
    std::string mounts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cgroup v1 with all three",
       tmpfs + line("cpu,cpuacct", "rw,relatime,cpu,cpuacct") + line("memory", "rw,relatime,memory") +
           line("pids", "rw,relatime,pids") + line("blkio", "rw,relatime,blkio"),
       "no delegated cgroup; runsc's own cgroups enforce the memory, process and CPU limits; memory-limit kills "
       "will be inferred from exit status"},
      {"a read-only pids hierarchy and no cpu",
       line("memory", "rw,relatime,memory") + line("pids", "ro,relatime,pids"),
       "no delegated cgroup; runsc's own cgroups enforce the memory limit; whether the process and CPU limits are "
       "enforced is not known; memory-limit kills will be inferred from exit status"},
      {"a hierarchy whose mount point is gone",
       line("memory", "rw,memory") + line("pids", "rw,pids") + "cgroup " + v1 + "/gone cgroup rw,cpu 0 0\n",
       "no delegated cgroup; runsc's own cgroups enforce the memory and process limits; whether the CPU limit is "
       "enforced is not known; memory-limit kills will be inferred from exit status"},
      {"cgroup v2 only", "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev 0 0\n",
       "no delegated cgroup; whether runsc's own cgroups enforce the memory, process and CPU limits on this host is "
       "not known; memory-limit kills will be inferred from exit status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(mounts_, std::ios::trunc) << c.mounts;
    auto capture = std::make_shared<base::CaptureLogHandler>();
    auto cgroups = NewCgroups(base::Logger(capture), Host());
    ASSERT_NE(dynamic_cast<NoCgroups*>(cgroups.get()), nullptr);
    auto warned = capture->Records();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, c.message);
  }
  // Mounts that cannot be read tell nothing, at once, whatever the path
  // leads to; a table past the bound tells nothing either, though its
  // lines name hierarchies that would count.
  const auto tells_nothing = [&] {
    auto capture = std::make_shared<base::CaptureLogHandler>();
    auto cgroups = NewCgroups(base::Logger(capture), Host());
    ASSERT_NE(dynamic_cast<NoCgroups*>(cgroups.get()), nullptr);
    ASSERT_EQ(capture->Records().size(), 1u);
    EXPECT_EQ(capture->Records()[0].message, cases.back().message);
  };
  testing::ForEveryUnfit(mounts_, 1 << 20, [&](testing::Unfit) { tells_nothing(); });
  {
    SCOPED_TRACE("missing");
    tells_nothing();
  }
  {
    SCOPED_TRACE("real lines past the bound");
    std::string huge;
    while (huge.size() <= (1u << 20)) huge += cases.front().mounts;
    std::ofstream(mounts_) << huge;
    tells_nothing();
  }
}

TEST_F(FakeCgroupTree, RunCgroupLifecycle) {
  DelegatedCgroups cgroups(root_, kUnit);
  auto path = cgroups.Prepare(kRun);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, std::string(kUnit) + "/" + kRun + "/sandbox");
  const std::string run_dir = unit_dir_ + "/" + kRun;
  EXPECT_EQ(Read(run_dir + "/cgroup.subtree_control"), "+cpu +memory +pids");

  auto again = cgroups.Prepare(kRun);
  ASSERT_FALSE(again);
  EXPECT_EQ(base::ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(again.error().Text().rfind("mkdir " + run_dir + ":", 0), 0u) << again.error().Text();

  // A real cgroup directory goes with rmdir whatever interface files it
  // shows; the fake one must be emptied of them first.
  fs::remove(run_dir + "/cgroup.subtree_control");
  fs::create_directories(run_dir + "/sandbox/nested");
  cgroups.Release(kRun);
  EXPECT_FALSE(fs::exists(run_dir));
  cgroups.Release(kRun);  // gone already: nothing to report
}

TEST_F(FakeCgroupTree, OomKillCountOfTheRun) {
  DelegatedCgroups cgroups(root_, kUnit);
  const std::string run_dir = unit_dir_ + "/" + kRun;
  EXPECT_FALSE(cgroups.OomKilled(kRun)) << "no cgroup at all";
  fs::create_directories(run_dir);
  struct Case {
    std::string events;
    bool killed;
  };
  const Case cases[] = {
      {"low 0\nhigh 0\nmax 12\noom 1\noom_kill 3\noom_group_kill 0\n", true},
      {"low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n", false},
      {"oom 2\n", false},
      {"oom_kill x\n", false},
      {"oom_kill 0\noom_kill 4\n", false},
  };
  for (const Case& c : cases) {
    std::ofstream(run_dir + "/memory.events", std::ios::trunc) << c.events;
    EXPECT_EQ(cgroups.OomKilled(kRun), c.killed) << c.events;
  }
}

TEST(NoCgroupsManager, PreparesNothing) {
  NoCgroups none;
  auto path = none.Prepare(kRun);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "");
  EXPECT_FALSE(none.OomKilled(kRun));
  none.Release(kRun);
}

TEST(UnifiedPathOf, FirstUnifiedLine) {
  EXPECT_EQ(UnifiedPath("12:pids:/a\n0::/system.slice/x.service\n0::/other\n"), "/system.slice/x.service");
  EXPECT_EQ(UnifiedPath("0::/"), "/");
  EXPECT_EQ(UnifiedPath("1:cpu:/\n"), std::nullopt);
  EXPECT_EQ(UnifiedPath(""), std::nullopt);
}

}  // namespace
}  // namespace rarada::browser::runner
