#include "addon/traceroute/path_memory.h"

namespace rarada::addon::traceroute {

Path MergeHopPath(const Path& previous, const Path& path) {
  Path merged = path;
  if (previous.size() != path.size()) return merged;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (merged[i] == "*" && previous[i] != "*") merged[i] = previous[i];
  }
  return merged;
}

bool PathsDiffer(const Path& previous, const Path& path) {
  if (previous.size() != path.size()) return true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (previous[i] != "*" && path[i] != "*" && previous[i] != path[i]) return true;
  }
  return false;
}

bool PathMemory::NotePath(const std::string& check_id, const std::string& settings, const Path& path) {
  std::lock_guard lock(mu_);
  auto it = last_paths_.find(check_id);
  if (it == last_paths_.end() || it->second.settings != settings) {
    last_paths_.insert_or_assign(check_id, Entry{.settings = settings, .path = path});
    return false;
  }
  const bool changed = PathsDiffer(it->second.path, path);
  it->second.path = MergeHopPath(it->second.path, path);
  return changed;
}

}  // namespace rarada::addon::traceroute
