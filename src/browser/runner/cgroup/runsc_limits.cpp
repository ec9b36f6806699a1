#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "browser/runner/cgroup/cgroup.h"

namespace rarada::browser::runner {
namespace {

bool HasOption(std::string_view options, std::string_view want) {
  for (const std::string& option : base::Split(options, ",")) {
    if (option == want) return true;
  }
  return false;
}

// "the memory limit", "the memory and process limits", "the memory, process
// and CPU limits".
std::string LimitsText(const std::vector<std::string_view>& names) {
  std::string out = "the ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out + (names.size() == 1 ? " limit" : " limits");
}

}  // namespace

RunscLimits RunscOwnLimits(std::string_view proc_mounts) {
  RunscLimits held;
  for (const std::string& line : base::Split(proc_mounts, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() < 4 || fields[2] != "cgroup") continue;
    const std::string_view options = fields[3];
    // runsc makes each sandbox's cgroup in every cgroup v1 hierarchy it can
    // write and sets the bundle configuration's limits there.
    if (HasOption(options, "ro") || ::access(std::string(fields[1]).c_str(), W_OK) != 0) continue;
    held.memory = held.memory || HasOption(options, "memory");
    held.pids = held.pids || HasOption(options, "pids");
    held.cpu = held.cpu || HasOption(options, "cpu");
  }
  return held;
}

std::string NoDelegationWarning(const RunscLimits& held) {
  std::vector<std::string_view> enforced, unknown;
  (held.memory ? enforced : unknown).push_back("memory");
  (held.pids ? enforced : unknown).push_back("process");
  (held.cpu ? enforced : unknown).push_back("CPU");
  std::string text = "no delegated cgroup; ";
  if (enforced.empty()) {
    text += "whether runsc's own cgroups enforce " + LimitsText(unknown) + " on this host is not known; ";
  } else {
    text += "runsc's own cgroups enforce " + LimitsText(enforced) + "; ";
    if (!unknown.empty()) {
      text += "whether " + LimitsText(unknown) + (unknown.size() == 1 ? " is" : " are") + " enforced is not known; ";
    }
  }
  return text + "memory-limit kills will be inferred from exit status";
}

}  // namespace rarada::browser::runner
