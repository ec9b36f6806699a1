#include "addon/securityupdates/apt_output.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

#include "addon/securityupdates/line_scanner.h"
#include "base/text.h"

namespace rarada::addon::securityupdates {

namespace {

const RE2& PackageNamePattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9+.-]*(?::[a-z0-9][a-z0-9-]*)?$");
  return pattern;
}

bool IsPackageName(std::string_view name) { return RE2::FullMatch(name, PackageNamePattern()); }

}  // namespace

base::Expected<Upgradable> ParseUpgradable(const exec::Output& listing, const std::set<std::string>& security_suites) {
  if (listing.exit_code != 0) return base::Fail(fmt::format("apt list exit {}", listing.exit_code));
  Upgradable out;
  auto scanned = EachLine(listing.std_out, [&](std::string_view raw) -> base::Expected<void> {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line == "Listing...") return {};
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 3) return base::Fail("malformed apt list row");
    const std::size_t slash = fields[0].find('/');
    if (slash == std::string_view::npos) return base::Fail("malformed apt package or suite");
    std::string name(fields[0].substr(0, slash));
    if (!IsPackageName(name)) return base::Fail("malformed apt package or suite");
    // The listing gives the architecture in its own column; apt-get and
    // apt-mark write it into the name of a foreign package.
    const std::string_view arch = fields[2];
    if (name.find(':') == std::string::npos && arch != kNativeArch && arch != "all") {
      name += ":" + std::string(arch);
      if (!IsPackageName(name)) return base::Fail("malformed apt package or suite");
    }
    if (!out.packages.insert(name).second) return base::Fail("duplicate apt package");
    for (const std::string& suite : base::Split(fields[0].substr(slash + 1), ",")) {
      if (security_suites.contains(suite)) {
        ++out.security;
        break;
      }
    }
    if (out.packages.size() > kMaxPackages) return base::Fail("apt update count exceeds budget");
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

base::Expected<PackageSet> ParseSimulation(std::string_view std_out) {
  PackageSet out;
  auto scanned = EachLine(std_out, [&](std::string_view line) -> base::Expected<void> {
    const std::vector<std::string_view> fields = base::Fields(line);
    if (fields.empty() || fields[0] != "Inst") return {};
    if (fields.size() < 2 || !IsPackageName(fields[1]) || !out.emplace(fields[1]).second) {
      return base::Fail("malformed or duplicate apt simulation package");
    }
    if (out.size() > kMaxPackages) return base::Fail("apt simulation count exceeds budget");
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

base::Expected<PackageSet> ParsePackageLines(std::string_view std_out) {
  PackageSet out;
  auto scanned = EachLine(std_out, [&](std::string_view raw) -> base::Expected<void> {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) return {};
    if (!IsPackageName(line) || out.size() >= kMaxPackages || !out.emplace(line).second) {
      return base::Fail("malformed, duplicate or oversized package list");
    }
    return {};
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

}  // namespace rarada::addon::securityupdates
