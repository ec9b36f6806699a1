#include "tests/e2e/browser_box.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_zarn.h"
#include "tests/support/net_namespace.h"

namespace rarada::e2e {

void BrowserBox::Configure(const std::string& runsc, const std::string& rootfs, const std::string& more) {
  std::filesystem::create_directories(run_dir);
  std::filesystem::create_directories(var_lib);
  std::ofstream(config) << "runsc: " << runsc << "\n"
                        << "rootfs: " << rootfs << "\n"
                        << "socket: " << run_dir << "/rarada-browser/runner.sock\n"
                        << "socket_group: nogroup\n"
                        << "state_dir: " << tmp.path() << "/state\n"
                        << "runsc_root: " << tmp.path() << "/runsc-root\n"
                        << "artifacts_dir: " << artifacts << "\n"
                        << more;
}

std::vector<std::string> BrowserBox::Launcher() const {
  return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
          "mount --bind \"$0\" /run && mount --bind \"$1\" /var/lib && shift && exec \"$@\"", run_dir, var_lib};
}

Finished BrowserBox::Check(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"check", "browsercheck"};
  args.insert(args.end(), words.begin(), words.end());
  auto ran = RunRarada(args, RunOptions{
                                 .env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}},
                                 .launcher = Launcher(),
                             });
  EXPECT_TRUE(ran.has_value()) << ran.error().Text();
  return ran.value_or(Finished{});
}

base::Expected<std::unique_ptr<AgentProcess>> BrowserBox::StartFleetAgent(const testing::FakeZarn& zarn) {
  const std::string agent_yaml = tmp.path() + "/agent.yaml";
  std::ofstream(agent_yaml) << fmt::format(
      "agent:\n  heartbeat: 1h\n  zarn:\n    url: {}\n    channel: fleet\n    fleet_token_env: RARADA_E2E_FLEET\n"
      "    spool_dir: {}/spool\n",
      zarn.BaseUrl(), tmp.path());
  return AgentProcess::Start({"agent", "--config", agent_yaml},
                             {{"QUORLANE_URL", std::nullopt},
                              {"QUORLANE_INGEST_TOKEN", std::nullopt},
                              {"XDG_CACHE_HOME", tmp.path() + "/cache"},
                              {"RARADA_E2E_FLEET", zarn.options().fleet_token}},
                             Launcher());
}

report::Event EventOf(const std::string& out) {
  const std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  if (last == std::string::npos) return {};
  return report::Decode(out.substr(0, last + 1)).value_or(report::Event{});
}

base::Expected<std::unique_ptr<SandboxRootfs>> SandboxRootfs::Setup() {
  // Not under a TempDir: removing that recursively would walk into the
  // binds of /usr and /etc were a teardown ever to fail.
  std::string base = (std::filesystem::temp_directory_path() / "browser-rootfs-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return base::Fail(base::ErrnoError("mkdtemp " + base, errno));
  std::unique_ptr<SandboxRootfs> rootfs(new SandboxRootfs(base));
  if (auto set = testing::RunTool({RARADA_SOURCE_DIR "/scripts/browser-rootfs", "setup", rootfs->path_}); !set) {
    return base::Fail(set.error());
  }
  return rootfs;
}

SandboxRootfs::~SandboxRootfs() {
  auto torn = testing::RunTool({RARADA_SOURCE_DIR "/scripts/browser-rootfs", "teardown", path_});
  EXPECT_TRUE(torn.has_value()) << torn.error().Text();
  if (torn) ::rmdir(base_.c_str());
}

}  // namespace rarada::e2e
