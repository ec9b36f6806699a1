// Readers of what apt, apt-get and apt-mark print with LC_ALL=C: the
// upgradable listing, the "Inst" lines of a simulated upgrade and a list of
// package names. A package of a foreign architecture is keyed "name:arch"
// everywhere, as apt-get and apt-mark print it, so the three sets line up.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "exec/exec.h"

namespace rarada::addon::securityupdates {

// The one Debian architecture this executable is built for; apt names its
// packages without an architecture, and every other one with it.
inline constexpr std::string_view kNativeArch = "amd64";
inline constexpr std::size_t kMaxPackages = 65536;

using PackageSet = std::set<std::string>;

struct Upgradable {
  PackageSet packages;
  // Packages offered by at least one of the security suites.
  int security = 0;
};

base::Expected<Upgradable> ParseUpgradable(const exec::Output& listing, const std::set<std::string>& security_suites);
// The packages a simulated upgrade would install.
base::Expected<PackageSet> ParseSimulation(std::string_view std_out);
// One package name a line.
base::Expected<PackageSet> ParsePackageLines(std::string_view std_out);

}  // namespace rarada::addon::securityupdates
