// Per-run cgroups. Inside the service's delegated cgroup v2 subtree each
// run gets a cgroup of its own, in which runsc places the sandbox and its
// limits, and whose memory events tell an OOM kill apart from other deaths.
// Without a delegated subtree a manager that does nothing stands in.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {
class Logger;
}

namespace rarada::browser::runner {

class CgroupManager {
 public:
  virtual ~CgroupManager() = default;
  // Whether the kernel's OOM killer killed a process of the run; false when
  // it cannot tell.
  virtual bool OomKilled(const std::string& run_id) = 0;
  // Makes the run's cgroup and gives the cgroups path for the run's OCI
  // spec (empty: none, runsc places the sandbox itself).
  virtual base::Expected<std::string> Prepare(const std::string& run_id) = 0;
  // Removes the run's cgroup and everything below it; never reports.
  virtual void Release(const std::string& run_id) = 0;
};

// Where the manager looks: the host's own files, or a fake tree in tests.
struct CgroupHost {
  std::string proc_self_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
  pid_t pid = 0;  // the process moved into "runner"; 0: this process
  std::string proc_mounts = "/proc/self/mounts";
};

class DelegatedCgroups final : public CgroupManager {
 public:
  // `unit`: the service's cgroup v2 path, beginning with "/".
  DelegatedCgroups(std::string cgroup_root, std::string unit);

  bool OomKilled(const std::string& run_id) override;
  base::Expected<std::string> Prepare(const std::string& run_id) override;
  void Release(const std::string& run_id) override;

  const std::string& Unit() const { return unit_; }

 private:
  std::string Dir(std::string_view run_id) const;

  std::string root_;
  std::string unit_;
};

class NoCgroups final : public CgroupManager {
 public:
  bool OomKilled(const std::string&) override { return false; }
  base::Expected<std::string> Prepare(const std::string&) override { return std::string(); }
  void Release(const std::string&) override {}
};

// Takes over the service's delegated subtree: moves this process into its
// child "runner" and enables cpu, memory and pids for the subtree's children.
base::Expected<std::unique_ptr<DelegatedCgroups>> NewDelegatedCgroups(const CgroupHost& host = {});

// The delegated manager, or NoCgroups after a warning that says which
// limits runsc's own cgroups still enforce and which it cannot tell. Never
// fails.
std::unique_ptr<CgroupManager> NewCgroups(const base::Logger& log, const CgroupHost& host = {});

// Which of a sandbox's limits runsc's own cgroups enforce when the bundle
// configuration names no cgroup: those whose cgroup v1 hierarchy is
// mounted writable (the content of /proc/self/mounts). On a cgroup v2 host
// runsc's placement is not known, so nothing counts as enforced.
struct RunscLimits {
  bool memory = false;
  bool pids = false;
  bool cpu = false;
  bool operator==(const RunscLimits&) const = default;
};
RunscLimits RunscOwnLimits(std::string_view proc_mounts);
// The start-up warning without a delegated cgroup: what holds, what is not
// known, and that memory-limit kills are inferred.
std::string NoDelegationWarning(const RunscLimits& held);

// The cgroup v2 path in the content of /proc/self/cgroup: the rest of the
// first line that begins with "0::".
std::optional<std::string> UnifiedPath(std::string_view proc_self_cgroup);

// Whether a cgroup directory carries trusted.delegate or user.delegate "1".
bool Delegated(const std::string& dir);

// Removes `dir` and every directory below it, deepest first; ignores failures.
void RemoveCgroupTree(const std::string& dir);

}  // namespace rarada::browser::runner
