// One browser box for the e2e tests: `rarada browser-runner` as root over a
// temporary tree, its socket in a directory that each check's and agent's
// private mount namespace sees at /run (where browsercheck dials it), and
// its artifact store in one they see at /var/lib (where the fleet agent
// looks for kept files).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "report/event.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {
class FakeZarn;
}

namespace rarada::e2e {

struct BrowserBox {
  testing::TempDir tmp{"browser-runner-e2e"};
  std::string run_dir = tmp.path() + "/run";
  std::string var_lib = tmp.path() + "/var-lib";
  std::string artifacts = var_lib + "/rarada-browser-artifacts";
  std::string config = tmp.path() + "/runner.yaml";
  std::unique_ptr<AgentProcess> runner;

  // Writes the runner's configuration over the box's tree; `more` is
  // appended as it stands (YAML lines).
  void Configure(const std::string& runsc, const std::string& rootfs, const std::string& more = "");

  // A launcher that gives the child a private mount namespace with the
  // box's /run and /var/lib.
  std::vector<std::string> Launcher() const;

  // `rarada check browsercheck` as a user runs it, with these words after
  // "check browsercheck".
  Finished Check(const std::vector<std::string>& words);

  // A fleet agent of `zarn` on this box: its assigned browser checks reach
  // the box's runner and it uploads from the box's store.
  base::Expected<std::unique_ptr<AgentProcess>> StartFleetAgent(const testing::FakeZarn& zarn);
};

// The event `rarada check` printed before its status line.
report::Event EventOf(const std::string& out);

// A root file system for the sandbox laid out by scripts/browser-rootfs
// (read-only binds of the machine's own packages); torn down by the same
// script when the object goes. Needs root.
class SandboxRootfs {
 public:
  static base::Expected<std::unique_ptr<SandboxRootfs>> Setup();
  ~SandboxRootfs();
  SandboxRootfs(const SandboxRootfs&) = delete;
  SandboxRootfs& operator=(const SandboxRootfs&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit SandboxRootfs(std::string base) : base_(std::move(base)), path_(base_ + "/rootfs") {}
  std::string base_;
  std::string path_;
};

}  // namespace rarada::e2e
