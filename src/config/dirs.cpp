#include "config/dirs.h"

#include <string>

#include "base/text.h"

namespace rarada::config {
namespace {

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where a ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += part;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

// Everything up to the last slash, cleaned.
std::string DirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace

base::Expected<std::string> UserCacheDir(const LookupEnv& lookup) {
  std::string dir = lookup("XDG_CACHE_HOME");
  if (dir.empty()) {
    dir = lookup("HOME");
    if (dir.empty()) return base::Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
    return dir + "/.cache";
  }
  if (dir[0] != '/') return base::Fail("path in $XDG_CACHE_HOME is relative");
  return dir;
}

std::string DefaultStateDirFor(std::string_view spool_dir) {
  return JoinPath({DirOf(spool_dir), "state"});
}

base::Expected<std::string> ResolveSpoolDir(const Config& config, const LookupEnv& lookup) {
  if (!config.agent.zarn.spool_dir.empty()) return config.agent.zarn.spool_dir;
  auto cache = UserCacheDir(lookup);
  if (!cache) return base::Fail(base::Wrap("resolve default spool dir", cache.error()));
  return JoinPath({*cache, kCacheSubdir, "spool"});
}

base::Expected<std::string> ResolveStateDir(const Config& config, const LookupEnv& lookup) {
  if (!config.agent.state_dir.empty()) return config.agent.state_dir;
  if (!config.agent.zarn.spool_dir.empty()) return DefaultStateDirFor(config.agent.zarn.spool_dir);
  auto cache = UserCacheDir(lookup);
  if (!cache) return base::Fail(base::Wrap("resolve default state dir", cache.error()));
  return JoinPath({*cache, kCacheSubdir, "state"});
}

}  // namespace rarada::config
