#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "browser/host/host.h"

namespace rarada::browser::host {
namespace {

base::Error NotOwn(const std::string& path, std::string_view why) {
  return base::Error::New(fmt::format("{} is not the runner's own directory: {}", path, why));
}

}  // namespace

base::Expected<void> ClaimDir(const OwnDir& dir) {
  std::string clean = dir.path;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == "/" || clean.empty()) return base::Fail(NotOwn(dir.path, "it is the root directory"));
  if (auto made = base::MkdirAll(clean, dir.mode); !made) return made;

  base::UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + clean, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + clean, errno));
  if ((st.st_mode & S_IWOTH) != 0 || (st.st_mode & S_ISVTX) != 0) {
    return base::Fail(NotOwn(clean, "it is world-writable or sticky"));
  }
  if (dir.own) {
    std::vector<std::string> names;
    if (const int failed = base::ListNamesAt(fd.get(), names); failed != 0) {
      return base::Fail(base::ErrnoError("list " + clean, failed));
    }
    for (const std::string& name : names) {
      if (!dir.own(name)) return base::Fail(NotOwn(clean, fmt::format("it holds {}", base::Quote(name))));
    }
  }
  if (dir.group) {
    while (::fchown(fd.get(), 0, *dir.group) != 0) {
      if (errno != EINTR) return base::Fail(base::ErrnoError("chown " + clean, errno));
    }
  }
  if (::fchmod(fd.get(), dir.mode) != 0) return base::Fail(base::ErrnoError("chmod " + clean, errno));
  return {};
}

}  // namespace rarada::browser::host
