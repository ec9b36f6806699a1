// The runsc command lines of the runner. Each one passes runsc's own state
// directory first, so every container the runner makes, lists or deletes
// lives under the configured root and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rarada::base {
class Context;
class Logger;
}  // namespace rarada::base

namespace rarada::exec {
class Runner;
}

namespace rarada::browser::runner {

struct Config;

// One run of the bundle in `run_dir` as container `run_id`, on `platform`,
// with no network device, host unix sockets openable (the two sockets in
// /work), no overlay on the root, and runsc's debug log under
// debug_log_dir/<run id>/ when one is configured.
std::vector<std::string> RunArgs(const Config& cfg, std::string_view platform, const std::string& run_dir,
                                 const std::string& run_id);
// "delete --force <run id>".
std::vector<std::string> DeleteArgs(const Config& cfg, const std::string& run_id);
// "list --quiet": the ids of the containers under runsc's root.
std::vector<std::string> ListArgs(const Config& cfg);

inline constexpr std::string_view kPlatformSystrap = "systrap";
inline constexpr std::string_view kPlatformPtrace = "ptrace";

// The platform runs are started on: systrap when the installed runsc
// lists it among its platforms, else ptrace (which every release knows).
// Asked once at start through `exec` (which must allow cfg.runsc); the
// choice is logged at Info as "runsc platform" with the key "platform".
std::string ChoosePlatform(const base::Context& ctx, exec::Runner& exec, const Config& cfg,
                           const base::Logger& log);

}  // namespace rarada::browser::runner
