#include "sensor/listeningports/owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"
#include "sensor/listeningports/model.h"

namespace rarada::sensor::listeningports {
namespace {

std::optional<std::uint32_t> Uint32(std::string_view text) {
  auto n = base::ParseUint64(text);
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The names in a directory, sorted; nothing when it cannot be listed.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string Command(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return "";
  char buf[256];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return "";
  return BoundedCommand(base::TrimSpace(std::string_view(buf, static_cast<std::size_t>(n))));
}

}  // namespace

std::map<std::uint32_t, std::vector<ProcessIdentity>> ScanOwners(const base::Context& ctx, const std::string& root,
                                                                 const std::set<std::uint32_t>& wanted) {
  std::map<std::uint32_t, std::vector<ProcessIdentity>> owners;
  std::size_t dirs = 0;
  std::size_t entries = 0;
  for (const std::string& name : List(root)) {
    if (ctx.Done() || dirs >= kMaxFdDirs || entries >= kMaxFdEntries) break;
    const std::optional<std::uint32_t> pid = Uint32(name);
    if (!pid) continue;
    const std::string dir = root + "/" + name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    ++dirs;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (fds == nullptr) continue;
    std::vector<std::string> links;
    while (const dirent* e = ::readdir(fds)) {
      const std::string_view fd_name = e->d_name;
      if (fd_name != "." && fd_name != "..") links.emplace_back(fd_name);
    }
    ::closedir(fds);
    const std::string command = Command(dir + "/comm");
    for (const std::string& fd_name : links) {
      if (entries >= kMaxFdEntries) break;
      ++entries;
      const std::optional<std::string> target = ReadLink(dir + "/fd/" + fd_name);
      if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
      const std::optional<std::uint32_t> inode = Uint32(std::string_view(*target).substr(8, target->size() - 9));
      if (!inode || !wanted.contains(*inode)) continue;
      std::vector<ProcessIdentity>& held = owners[*inode];
      if (std::any_of(held.begin(), held.end(), [&](const ProcessIdentity& p) { return p.pid == *pid; })) continue;
      held.push_back(ProcessIdentity{.pid = *pid, .tgid = *pid, .uid = 0, .cgroup_id = 0, .command = command});
    }
  }
  return owners;
}

base::Expected<std::uint64_t> NamespaceID(const std::string& link_path) {
  char buf[256];
  const ssize_t n = ::readlink(link_path.c_str(), buf, sizeof buf);
  if (n < 0) {
    return base::Fail(base::Errorf("identify network namespace: {}", base::ErrnoError("readlink " + link_path, errno)));
  }
  const std::string link(buf, static_cast<std::size_t>(n));
  std::string_view inner = link;
  if (inner.starts_with("net:[")) inner.remove_prefix(5);
  if (inner.ends_with("]")) inner.remove_suffix(1);
  if (inner == link) return base::Fail("identify network namespace: unexpected link " + base::Quote(link));
  auto number = base::ParseUint64(inner);
  if (!number)
    return base::Fail(base::Errorf("identify network namespace from {}: {}", base::Quote(link), number.error()));
  return *number;
}

}  // namespace rarada::sensor::listeningports
