#include "browser/runner/bundle/runsc_args.h"

#include <filesystem>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "browser/runner/config/config.h"
#include "exec/exec.h"

namespace rarada::browser::runner {

std::vector<std::string> RunArgs(const Config& cfg, std::string_view platform, const std::string& run_dir,
                                 const std::string& run_id) {
  std::vector<std::string> args = {
      "--root", cfg.runsc_root, fmt::format("--platform={}", platform), "--network=none", "--host-uds=open",
      "--overlay2=none",
  };
  if (!cfg.debug_log_dir.empty()) {
    // The clean join, so a configured trailing slash does not double up;
    // the final slash makes runsc put its files inside that directory.
    std::string dir = (std::filesystem::path(cfg.debug_log_dir) / run_id).lexically_normal().string();
    args.push_back("--debug");
    args.push_back("--debug-log=" + dir + "/");
  }
  args.insert(args.end(), {"run", "--bundle", run_dir, run_id});
  return args;
}

std::vector<std::string> DeleteArgs(const Config& cfg, const std::string& run_id) {
  return {"--root", cfg.runsc_root, "delete", "--force", run_id};
}

std::vector<std::string> ListArgs(const Config& cfg) { return {"--root", cfg.runsc_root, "list", "--quiet"}; }

std::string ChoosePlatform(const base::Context& ctx, exec::Runner& exec, const Config& cfg,
                           const base::Logger& log) {
  // Older releases know ptrace and kvm only, and refuse a run that names a
  // platform they lack; "help platforms" lists one name a line.
  exec::Outcome asked = exec.Run(ctx, {cfg.runsc, {"--root", cfg.runsc_root, "help", "platforms"}, {}});
  std::string platform(kPlatformPtrace);
  if (!asked.err && asked.output.exit_code == 0) {
    for (std::string_view name : base::Fields(asked.output.std_out)) {
      if (name == kPlatformSystrap) platform = kPlatformSystrap;
    }
  }
  if (asked.err) {
    log.Info("runsc platform", {{"platform", platform}, {"err", asked.err}});
  } else {
    log.Info("runsc platform", {{"platform", platform}});
  }
  return platform;
}

}  // namespace rarada::browser::runner
