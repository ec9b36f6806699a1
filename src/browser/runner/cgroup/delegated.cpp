#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/strconv.h"
#include "base/text.h"
#include "browser/runner/cgroup/cgroup.h"

namespace rarada::browser::runner {
namespace {

constexpr std::string_view kControllers = "+cpu +memory +pids";
// The kernel's memory.events and /proc/self/cgroup are a few lines.
constexpr std::size_t kMaxKernelFileBytes = 64 << 10;
// The mount table of a container host can run to thousands of lines; one
// larger than this tells nothing, as one that cannot be read.
constexpr std::size_t kMaxMountsBytes = 1 << 20;

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!base::HasSuffix(out, "/")) out += '/';
  out += base::HasPrefix(name, "/") ? name.substr(1) : name;
  return out;
}

// Writes to a cgroup interface file; on a real cgroup tree the file is
// there already, so creating is only ever a fake tree's doing.
base::Expected<void> WriteControl(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  return base::WriteAll(fd.get(), text, path);
}

base::Error MkdirError(const std::string& path, int err) { return base::ErrnoError("mkdir " + path, err); }

}  // namespace

std::optional<std::string> UnifiedPath(std::string_view proc_self_cgroup) {
  for (const std::string& line : base::Split(proc_self_cgroup, "\n")) {
    if (base::HasPrefix(line, "0::")) return line.substr(3);
  }
  return std::nullopt;
}

bool Delegated(const std::string& dir) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8];
    ssize_t n = ::getxattr(dir.c_str(), name, value, sizeof value);
    if (n == 1 && value[0] == '1') return true;
  }
  return false;
}

void RemoveCgroupTree(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> children;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = JoinPath(dir, name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) children.push_back(std::move(child));
  }
  ::closedir(listing);
  for (const std::string& child : children) RemoveCgroupTree(child);
  ::rmdir(dir.c_str());
}

DelegatedCgroups::DelegatedCgroups(std::string cgroup_root, std::string unit)
    : root_(std::move(cgroup_root)), unit_(std::move(unit)) {}

std::string DelegatedCgroups::Dir(std::string_view run_id) const { return JoinPath(JoinPath(root_, unit_), run_id); }

bool DelegatedCgroups::OomKilled(const std::string& run_id) {
  auto events = base::ReadRegularFile(Dir(run_id) + "/memory.events", kMaxKernelFileBytes);
  if (!events) return false;
  for (const std::string& line : base::Split(*events, "\n")) {
    auto blank = line.find(' ');
    if (blank == std::string::npos || line.compare(0, blank, "oom_kill") != 0) continue;
    auto count = base::ParseInt64(std::string_view(line).substr(blank + 1));
    return count && *count > 0;
  }
  return false;
}

base::Expected<std::string> DelegatedCgroups::Prepare(const std::string& run_id) {
  std::string dir = Dir(run_id);
  if (::mkdir(dir.c_str(), 0755) != 0) return base::Fail(MkdirError(dir, errno));
  if (auto enabled = WriteControl(dir + "/cgroup.subtree_control", kControllers); !enabled) {
    return base::Fail(enabled.error());
  }
  return JoinPath(JoinPath(unit_, run_id), "sandbox");
}

void DelegatedCgroups::Release(const std::string& run_id) { RemoveCgroupTree(Dir(run_id)); }

base::Expected<std::unique_ptr<DelegatedCgroups>> NewDelegatedCgroups(const CgroupHost& host) {
  auto content = base::ReadRegularFile(host.proc_self_cgroup, kMaxKernelFileBytes);
  if (!content) return base::Fail(content.error());
  auto unit = UnifiedPath(*content);
  if (!unit || *unit == "/" || !base::HasPrefix(*unit, "/")) {
    return base::Fail(base::Error::New("not in a cgroup v2 subtree of its own"));
  }
  std::string dir = JoinPath(host.cgroup_root, *unit);
  if (!Delegated(dir)) return base::Fail(base::Errorf("cgroup {} is not delegated (Delegate=yes)", *unit));
  std::string runner = JoinPath(dir, "runner");
  if (::mkdir(runner.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(MkdirError(runner, errno));
  // A cgroup with processes of its own cannot pass controllers down, so the
  // service leaves its unit's cgroup for the "runner" child first.
  const pid_t pid = host.pid != 0 ? host.pid : ::getpid();
  if (auto moved = WriteControl(runner + "/cgroup.procs", std::to_string(pid)); !moved) {
    return base::Fail(base::Errorf("move into {}: {}", runner, moved.error()));
  }
  if (auto enabled = WriteControl(dir + "/cgroup.subtree_control", kControllers); !enabled) {
    return base::Fail(base::Errorf("enable controllers in {}: {}", *unit, enabled.error()));
  }
  return std::make_unique<DelegatedCgroups>(host.cgroup_root, *unit);
}

std::unique_ptr<CgroupManager> NewCgroups(const base::Logger& log, const CgroupHost& host) {
  auto delegated = NewDelegatedCgroups(host);
  if (delegated) return std::move(*delegated);
  auto mounts = base::ReadRegularFile(host.proc_mounts, kMaxMountsBytes);
  log.Warn(NoDelegationWarning(mounts ? RunscOwnLimits(*mounts) : RunscLimits{}), {{"err", delegated.error()}});
  return std::make_unique<NoCgroups>();
}

}  // namespace rarada::browser::runner
