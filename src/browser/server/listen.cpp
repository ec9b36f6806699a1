#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "browser/server/server.h"
#include "net/unix_listener.h"

namespace rarada::browser::server {

base::Expected<std::unique_ptr<net::UnixListener>> Listen(const std::string& path, const std::string& group,
                                                          const host::GroupFunc& lookup_group) {
  auto gid = lookup_group(group);
  if (!gid) return base::Fail(base::Wrap("socket group", gid.error()));

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(fmt::format("{} exists and is not a socket", path));
    // Left by an earlier runner.
    if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  }

  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (auto claimed = host::ClaimDir(host::OwnDir{.path = dir,
                                                 .mode = 0750,
                                                 .group = *gid,
                                                 .own = [&](std::string_view entry) { return entry == name; }});
      !claimed) {
    return base::Fail(base::Wrap("socket directory", claimed.error()));
  }

  auto listener = net::UnixListener::Listen(path);
  if (!listener) return base::Fail(listener.error());
  while (::lchown(path.c_str(), 0, *gid) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("chown " + path, errno));
  }
  if (::chmod(path.c_str(), 0660) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  return listener;
}

}  // namespace rarada::browser::server
