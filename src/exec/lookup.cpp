#include "exec/lookup.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/text.h"

namespace rarada::exec {
namespace {

base::Expected<void> FindExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrnoError(path, EACCES));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return base::Fail(base::ErrnoError(path, errno));
  }
  return {};
}

base::Error LookupError(std::string_view name, std::string_view problem) {
  return base::Error::New("exec: " + base::Quote(name) + ": " + std::string(problem));
}

}  // namespace

base::Expected<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (base::Expected<void> ok = FindExecutable(path); !ok) {
      return base::Fail(base::Errorf("exec: {}: {}", base::Quote(name), ok.error()));
    }
    return path;
  }
  // An unset or empty PATH names no directory at all (not the current one).
  if (name.empty() || path_list.empty()) {
    return base::Fail(LookupError(name, "executable file not found in $PATH"));
  }
  size_t start = 0;
  for (;;) {
    size_t end = path_list.find(':', start);
    std::string_view dir = path_list.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty entry means the current directory, as in the shell.
    std::string path = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    if (FindExecutable(path)) {
      if (path.front() != '/') {
        return base::Fail(LookupError(name, "cannot run executable found relative to current directory"));
      }
      return path;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base::Fail(LookupError(name, "executable file not found in $PATH"));
}

}  // namespace rarada::exec
