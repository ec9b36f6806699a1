#include "sensor/filewatch/settings.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "param/param.h"
#include "base/fs.h"
#include "base/text.h"
#include "sensor/filewatch/state.h"

namespace rarada::sensor::filewatch {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxRoots = 32;

bool Unsafe(std::string_view p) {
  if (p.empty() || p.front() != '/' || !base::IsCleanPath(p)) return true;
  for (std::string_view system : {"/", "/proc", "/sys", "/dev", "/run"}) {
    if (p == system) return true;
    if (system != "/" && p.starts_with(system) && p.size() > system.size() && p[system.size()] == '/') return true;
  }
  return false;
}

std::string_view LastElement(std::string_view p) { return p.substr(p.rfind('/') + 1); }

}  // namespace

base::Expected<Settings> DecodeSettings(const Config& config) {
  static constexpr std::array<std::string_view, 6> kKeys = {"paths",          "max_depth", "max_objects",
                                                            "max_file_bytes", "settle",    "reconcile_every"};
  if (auto known = param::RejectUnknown(config.params, kKeys); !known) return base::Fail(known.error());

  Settings s;
  s.id = config.id;
  s.state_path = config.state_dir.empty() ? std::string(kStateFile) : config.state_dir + "/" + kStateFile;

  auto paths = param::StringList(config.params, "paths");
  if (paths.err) return base::Fail(paths.err);
  if (config.id.empty() || paths.value.empty() || paths.value.size() > kMaxRoots) {
    return base::Fail("sensor id and 1 through 32 paths are required");
  }
  for (const std::string& p : paths.value) {
    if (Unsafe(p)) return base::Fail(fmt::format("param paths: unsafe path {}", base::Quote(p)));
  }
  std::vector<std::string> roots = paths.value;
  std::sort(roots.begin(), roots.end());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const std::string& earlier = roots[j];
      if (roots[i] == earlier || (roots[i].starts_with(earlier) && roots[i][earlier.size()] == '/')) {
        return base::Fail(fmt::format("param paths: overlapping root {}", base::Quote(roots[i])));
      }
    }
  }
  // Entries are named from each root's last element, so two roots ending
  // alike would give every object of one the name of an object of the
  // other, and every scan would fail on the duplicate.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (LastElement(roots[i]) == LastElement(roots[j])) {
        return base::Fail(fmt::format("param paths: root {} has the same last element as {}",
                                      base::Quote(roots[i]), base::Quote(roots[j])));
      }
    }
  }
  s.scan.roots = std::move(roots);

  std::int64_t max_depth = s.scan.max_depth;
  for (auto [key, target] : {std::pair<std::string_view, std::int64_t*>{"max_depth", &max_depth},
                             {"max_objects", &s.scan.max_objects},
                             {"max_file_bytes", &s.scan.max_bytes}}) {
    auto read = param::Int(config.params, key);
    if (read.err) return base::Fail(read.err);
    if (read.present) *target = read.value;
  }
  for (auto [key, target] : {std::pair<std::string_view, base::Duration*>{"settle", &s.settle},
                             {"reconcile_every", &s.reconcile}}) {
    auto read = param::Duration(config.params, key);
    if (read.err) return base::Fail(read.err);
    if (read.present) *target = read.value;
  }
  if (max_depth < 0 || max_depth > 4 || s.scan.max_objects < 1 || s.scan.max_objects > 4096 ||
      s.scan.max_bytes < 0 || s.scan.max_bytes > 67108864) {
    return base::Fail("filewatch bounds exceed supported limits");
  }
  s.scan.max_depth = static_cast<int>(max_depth);
  if (s.settle < 10ms || s.settle > 10s || s.reconcile < 1s || s.reconcile > 24h) {
    return base::Fail("filewatch timing outside supported limits");
  }
  return s;
}

}  // namespace rarada::sensor::filewatch
