// The last path each traceroute check took, kept in memory so that a run
// can tell a route change. A check's entry holds the settings it was traced
// with: a check restarted with other settings starts afresh instead of
// being compared with a route it never asked for.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rarada::addon::traceroute {

using Path = std::vector<std::string>;  // hop addresses, "*" for none

// A copy of `path` whose "*" places take the address `previous` holds there,
// when both have the same length.
Path MergeHopPath(const Path& previous, const Path& path);
// Differing lengths, or some place where neither is "*" and the addresses differ.
bool PathsDiffer(const Path& previous, const Path& path);

class PathMemory {
 public:
  // Records `path` for the check and tells whether the route changed since
  // the check's last trace with the same `settings`; a first trace never
  // has changed.
  bool NotePath(const std::string& check_id, const std::string& settings, const Path& path);

 private:
  struct Entry {
    std::string settings;
    Path path;
  };
  std::mutex mu_;
  std::map<std::string, Entry> last_paths_;
};

}  // namespace rarada::addon::traceroute
