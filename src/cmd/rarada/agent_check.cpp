#include "cmd/rarada/agent_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "cmd/rarada/agent_state.h"
#include "config/dirs.h"
#include "report/client.h"
#include "report/redact_url.h"

namespace rarada::cmd {

namespace {

// The path with its last element removed, as a path: "/a/b" → "/a",
// "/a" → "/", "a" → ".", "/" → "/", "." → ".".
std::string ParentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return "/";
  return path.substr(0, parent_end);
}

// The nearest existing entry on the way up from `path`, with its own
// status (a link not followed).
base::Expected<std::pair<std::string, struct stat>> NearestExisting(std::string path) {
  for (;;) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return std::pair{path, st};
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) return base::Fail(base::ErrnoError("lstat " + path, err));
    std::string parent = ParentOf(path);
    if (parent == path) return base::Fail(base::ErrnoError("lstat " + path, err));
    path = std::move(parent);
  }
}

// The part of `dir`, then of each element of `sub` below it, that is there
// must be the agent's own: checked before anything is probed, so that no
// probe is made where a planted link leads. Each element is opened without
// following a link. What is missing, or is no directory and no link, is
// left for ProbeCreatable to judge. The directory reached last, when all
// of it is there.
base::Expected<std::optional<base::UniqueFd>> CheckOwnWherePresent(const std::string& dir, std::string_view sub = {}) {
  base::UniqueFd at;
  std::string path = dir;
  std::string name = dir;
  std::size_t start = 0;
  for (;;) {
    struct stat st {};
    if (::fstatat(at ? at.get() : AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<base::UniqueFd>();
      return base::Fail(base::ErrnoError("lstat " + path, errno));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return std::optional<base::UniqueFd>();
    auto opened = base::OpenOwnDirAt(at ? at.get() : AT_FDCWD, name, path, AgentDirRule());
    if (!opened) return base::Fail(opened.error());
    at = std::move(*opened);
    if (start >= sub.size()) return std::optional<base::UniqueFd>(std::move(at));
    std::size_t end = sub.find('/', start);
    if (end == std::string_view::npos) end = sub.size();
    name = std::string(sub.substr(start, end - start));
    start = end + 1;
    path += "/" + name;
  }
}

base::Expected<std::string> CheckAgentSpool(const config::Config& cfg, const config::LookupEnv& lookup) {
  auto dir = config::ResolveSpoolDir(cfg, lookup);
  if (!dir) return base::Fail(dir.error());
  auto own = CheckOwnWherePresent(*dir);
  if (!own) return base::Fail(base::Errorf("spool dir {}: {}", *dir, own.error()));
  if (auto probed = ProbeCreatable(*dir); !probed) {
    return base::Fail(base::Errorf("spool dir {}: {}", *dir, probed.error()));
  }
  if (*own) {
    std::vector<std::string> names;
    if (const int failed = base::ListNamesAt((*own)->get(), names); failed != 0) {
      return base::Fail(base::Errorf("spool dir {}: {}", *dir, base::ErrnoError("readdirent " + *dir, failed)));
    }
  }
  return *dir;
}

// The state directory when one is needed: for a configured part that keeps
// state, and always for an agent that takes zarn-owned checks, whose run
// makes it for the assignment cache whatever the file holds.
base::Expected<std::optional<std::string>> CheckAgentState(const addon::Registry& addons,
                                                           const sensor::Registry& sensors,
                                                           const config::Config& cfg,
                                                           const config::LookupEnv& lookup) {
  const std::vector<std::string> namespaces = StatefulNamespaces(addons, sensors, cfg);
  if (namespaces.empty() && !cfg.Assignable()) return std::optional<std::string>();
  auto dir = config::ResolveStateDir(cfg, lookup);
  if (!dir) return base::Fail(dir.error());
  if (auto own = CheckOwnWherePresent(*dir); !own) return base::Fail(base::Errorf("state dir {}: {}", *dir, own.error()));
  if (auto probed = ProbeCreatable(*dir); !probed) {
    return base::Fail(base::Errorf("state dir {}: {}", *dir, probed.error()));
  }
  std::vector<std::string> subs = namespaces;
  if (cfg.Assignable()) {
    for (std::string& name : AssignableStatefulAddonNames(addons)) subs.push_back(std::move(name));
  }
  for (const std::string& ns : subs) {
    const std::string path = *dir + "/" + ns;
    if (auto own = CheckOwnWherePresent(*dir, ns); !own) {
      return base::Fail(base::Errorf("state dir {}: {}", path, own.error()));
    }
    // An assigned addon's directory is made only when an assignment comes.
    if (!std::binary_search(namespaces.begin(), namespaces.end(), ns)) continue;
    if (auto probed = ProbeCreatable(path); !probed) {
      return base::Fail(base::Errorf("state dir {}: {}", path, probed.error()));
    }
  }
  return std::optional<std::string>(*dir);
}

base::Expected<void> WriteAgentCheck(Output& out, const config::Config& cfg, const std::string& spool_dir,
                                     const std::optional<std::string>& state_dir) {
  // A base URL may carry a name and password, which a printed line must
  // not repeat.
  auto written = Write(out, fmt::format("config ok: {} checks, reporting to {} as agent {}\n", cfg.checks.size(),
                                        report::RedactURL(cfg.agent.zarn.url), base::Quote(cfg.agent.id)));
  if (!written) return written;
  written = Write(out, fmt::format("spool dir ok: {}\n", spool_dir));
  if (!written) return written;
  if (state_dir) return Write(out, fmt::format("state dir ok: {}\n", *state_dir));
  return {};
}

}  // namespace

base::Expected<void> ProbeCreatable(const std::string& path) {
  auto found = NearestExisting(path);
  if (!found) return base::Fail(found.error());
  const auto& [entry, st] = *found;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(entry.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return base::Fail(fmt::format("{} does not resolve to a directory", entry));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("{} is not a directory", entry));
  }
  std::string probe = (entry == "/" ? std::string() : entry) + "/" + std::string(kProbePrefix) + "XXXXXX";
  if (::mkdtemp(probe.data()) == nullptr) {
    const int err = errno;
    return base::Fail(base::Errorf("{}: not writable: {}", entry,
                                   base::ErrnoError("mkdirtemp " + entry + "/" + std::string(kProbePrefix) + "*", err)));
  }
  if (::rmdir(probe.c_str()) != 0) {
    const int err = errno;
    return base::Fail(base::Errorf("remove probe dir {}: {}", probe, base::ErrnoError("remove " + probe, err)));
  }
  return {};
}

base::Expected<void> RunAgentCheck(const addon::Registry& addons, const sensor::Registry& sensors, Output& out,
                                   const config::Config& cfg, const config::LookupEnv& lookup) {
  if (auto url = report::CheckZarnURL(cfg.agent.zarn.url); !url) return base::Fail(url.error());
  auto spool_dir = CheckAgentSpool(cfg, lookup);
  if (!spool_dir) return base::Fail(spool_dir.error());
  auto state_dir = CheckAgentState(addons, sensors, cfg, lookup);
  if (!state_dir) return base::Fail(state_dir.error());
  return WriteAgentCheck(out, cfg, *spool_dir, *state_dir);
}

}  // namespace rarada::cmd
