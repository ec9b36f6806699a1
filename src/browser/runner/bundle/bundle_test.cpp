#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "browser/runner/bundle/runsc_args.h"
#include "browser/runner/bundle/spec.h"
#include "browser/runner/config/config.h"
#include "exec/exec.h"
#include "exec/system.h"

namespace rarada::browser::runner {
namespace {

Config Defaults() {
  Config cfg;
  cfg.runsc = "/usr/bin/runsc";
  cfg.rootfs = "/srv/rootfs";
  cfg.ApplyDefaults();
  return cfg;
}

TEST(Spec, DefaultsGiveTheWholeFixedSpec) {
  auto json = EncodeSpec(BuildSpec("/var/lib/rarada-browser/runs/bc-1/work", "", Defaults()));
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json,
            R"({"ociVersion":"1.0.0","process":{"user":{"uid":65534,"gid":65534},)"
            R"("args":["/usr/bin/node","/work/runner.js"],)"
            R"("env":["PATH=/usr/local/bin:/usr/bin:/bin","HOME=/tmp","TMPDIR=/tmp",)"
            R"("PLAYWRIGHT_BROWSERS_PATH=/ms-playwright",)"
            R"("BROWSERCHECK_PLAYWRIGHT_CLI=/opt/playwright/node_modules/playwright/cli.js",)"
            R"("BROWSERCHECK_PLAYWRIGHT_TEST=/opt/playwright/node_modules/@playwright/test",)"
            R"("BROWSERCHECK_WORK=/work"],"cwd":"/work",)"
            R"("capabilities":{"bounding":[],"effective":[],"inheritable":[],"permitted":[],"ambient":[]},)"
            R"("rlimits":[{"type":"RLIMIT_NOFILE","hard":4096,"soft":4096}],"noNewPrivileges":true},)"
            R"("root":{"path":"/srv/rootfs","readonly":true},"hostname":"browsercheck",)"
            R"("mounts":[{"destination":"/proc","type":"proc","source":"proc"},)"
            R"({"destination":"/dev","type":"tmpfs","source":"tmpfs"},)"
            R"({"destination":"/sys","type":"sysfs","source":"sysfs","options":["nosuid","noexec","nodev","ro"]},)"
            R"({"destination":"/tmp","type":"tmpfs","source":"tmpfs","options":["nosuid","nodev","size=256m","mode=1777"]},)"
            R"({"destination":"/dev/shm","type":"tmpfs","source":"tmpfs",)"
            R"("options":["nosuid","nodev","noexec","size=256m","mode=1777"]},)"
            R"({"destination":"/work","type":"bind","source":"/var/lib/rarada-browser/runs/bc-1/work",)"
            R"("options":["rbind","rw","nosuid","nodev"]}],)"
            R"("linux":{"namespaces":[{"type":"pid"},{"type":"network"},{"type":"ipc"},{"type":"uts"},{"type":"mount"}],)"
            R"("resources":{"memory":{"limit":1610612736,"swap":1610612736},"cpu":{"quota":100000,"period":100000},)"
            R"("pids":{"limit":4096}}}})");
}

TEST(Spec, LimitsFollowTheConfiguration) {
  Config cfg = Defaults();
  cfg.cpus = 0.5;
  cfg.memory_mib = 2048;
  cfg.pids = 128;
  cfg.tmp_mib = 64;
  cfg.shm_mib = 32;
  OciSpec spec = BuildSpec("/w", "/system.slice/rarada-browser.service/bc-1/sandbox", cfg);
  EXPECT_EQ(spec.linux.resources.cpu_quota, 50000);
  EXPECT_EQ(spec.linux.resources.cpu_period, 100000u);
  EXPECT_EQ(spec.linux.resources.memory_limit, 2048LL << 20);
  EXPECT_EQ(spec.linux.resources.memory_swap, 2048LL << 20);
  EXPECT_EQ(spec.linux.resources.pids_limit, 128);
  EXPECT_EQ(spec.mounts[3].options[2], "size=64m");
  EXPECT_EQ(spec.mounts[4].options[3], "size=32m");
  cfg.cpus = 0.333333;  // the quota is cut, not rounded
  EXPECT_EQ(BuildSpec("/w", "", cfg).linux.resources.cpu_quota, 33333);

  auto json = EncodeSpec(spec);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("pids":{"limit":128}},"cgroupsPath":"/system.slice/rarada-browser.service/bc-1/sandbox"})"),
            std::string::npos)
      << *json;
}

TEST(RunscArgs, CommandLines) {
  Config cfg = Defaults();
  const std::string id = "bc-0123456789abcdef01234567";
  EXPECT_EQ(RunArgs(cfg, "systrap", "/var/lib/rarada-browser/runs/" + id, id),
            (std::vector<std::string>{"--root", "/run/rarada-browser-runsc", "--platform=systrap", "--network=none",
                                      "--host-uds=open", "--overlay2=none", "run", "--bundle",
                                      "/var/lib/rarada-browser/runs/" + id, id}));
  cfg.debug_log_dir = "/var/log/runsc/";
  EXPECT_EQ(RunArgs(cfg, "ptrace", "/r", id),
            (std::vector<std::string>{"--root", "/run/rarada-browser-runsc", "--platform=ptrace", "--network=none",
                                      "--host-uds=open", "--overlay2=none", "--debug",
                                      "--debug-log=/var/log/runsc/" + id + "/", "run", "--bundle", "/r", id}));
  EXPECT_EQ(DeleteArgs(cfg, id),
            (std::vector<std::string>{"--root", "/run/rarada-browser-runsc", "delete", "--force", id}));
  EXPECT_EQ(ListArgs(cfg), (std::vector<std::string>{"--root", "/run/rarada-browser-runsc", "list", "--quiet"}));
}

// Answers the platform question as a runsc of another release would.
class ScriptedRunsc final : public exec::Runner {
 public:
  explicit ScriptedRunsc(exec::Outcome answer) : answer_(std::move(answer)) {}
  exec::Outcome Run(const base::Context&, const exec::Command& command) override {
    seen = command;
    return answer_;
  }
  exec::Command seen;

 private:
  exec::Outcome answer_;
};

TEST(Platform, SystrapOnlyWhereTheInstalledRunscListsIt) {
  struct Case {
    std::string name;
    exec::Outcome answer;
    std::string platform;
  };
  const Case cases[] = {
      {"newer release", {{"kvm\nptrace\nsystrap\n", "", 0, false}, {}}, "systrap"},
      {"older release", {{"kvm\nptrace\n", "", 0, false}, {}}, "ptrace"},
      {"failed question", {{"systrap\n", "unknown command", 2, false}, {}}, "ptrace"},
      {"not started", {{}, base::Error::New("exec: binary not found")}, "ptrace"},
  };
  Config cfg = Defaults();
  for (const Case& c : cases) {
    auto capture = std::make_shared<base::CaptureLogHandler>();
    ScriptedRunsc runsc(c.answer);
    EXPECT_EQ(ChoosePlatform(base::Background(), runsc, cfg, base::Logger(capture)), c.platform) << c.name;
    EXPECT_EQ(runsc.seen.name, "/usr/bin/runsc");
    EXPECT_EQ(runsc.seen.args,
              (std::vector<std::string>{"--root", "/run/rarada-browser-runsc", "help", "platforms"}));
    auto logged = capture->WithMessage("runsc platform");
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0].attrs[0].value, c.platform);
  }
}

TEST(Platform, InstalledRunscIsAsked) {
  Config cfg = Defaults();
  cfg.runsc = "/usr/bin/runsc";
  auto system = exec::NewSystem({cfg.runsc});
  std::string platform = ChoosePlatform(base::Background(), *system, cfg, base::Logger());
  // Debian's release knows ptrace and kvm; a later one may add systrap.
  EXPECT_TRUE(platform == kPlatformPtrace || platform == kPlatformSystrap) << platform;
  exec::Outcome listed = system->Run(base::Background(), {cfg.runsc, {"help", "platforms"}, {}});
  ASSERT_FALSE(listed.err) << listed.err.Text();
  EXPECT_EQ(platform == kPlatformSystrap, listed.output.std_out.find("systrap") != std::string::npos);
}

}  // namespace
}  // namespace rarada::browser::runner
