#include "addon/securityupdates/apt_output.h"

#include <gtest/gtest.h>

#include "addon/securityupdates/line_scanner.h"

namespace rarada::addon::securityupdates {
namespace {

exec::Output Listing(std::string out, int exit_code = 0) {
  return {.std_out = std::move(out), .std_err = "", .exit_code = exit_code, .truncated = false};
}

const std::set<std::string> kSecuritySuites = {"bookworm-security", "oldstable-security"};

TEST(ParseUpgradableTest, CountsSecurityOncePerPackage) {
  auto got = ParseUpgradable(Listing("Listing...\n"
                                     "apt/oldstable-security 2.6.2 amd64 [upgradable from: 2.6.1]\n"
                                     "libc6/bookworm-security,bookworm 2.36-9+deb12u14 amd64 [upgradable from: 2.36]\n"
                                     "tzdata/oldstable 2026a-0 all [upgradable from: 2025b]\n"
                                     "\n"),
                             kSecuritySuites);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->packages, (PackageSet{"apt", "libc6", "tzdata"}));
  EXPECT_EQ(got->security, 2);
}

TEST(ParseUpgradableTest, ForeignArchitecturesAreKeyedWithTheirArchitecture) {
  // What apt-get and apt-mark print for a multi-arch host: the same name
  // twice in the listing is no duplicate, and the keys match theirs.
  auto got = ParseUpgradable(Listing("libssl3/bookworm-security 3.0.17 amd64 [upgradable from: 3.0.16]\n"
                                     "libssl3/bookworm-security 3.0.17 i386 [upgradable from: 3.0.16]\n"),
                             kSecuritySuites);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->packages, (PackageSet{"libssl3", "libssl3:i386"}));
  EXPECT_EQ(got->security, 2);
  auto simulated = ParseSimulation("Inst libssl3 [3.0.16] (3.0.17 Debian-Security:12/bookworm-security [amd64])\n"
                                   "Inst libssl3:i386 [3.0.16] (3.0.17 Debian-Security:12/bookworm-security [i386])\n");
  ASSERT_TRUE(simulated.has_value()) << simulated.error().Text();
  EXPECT_EQ(*simulated, got->packages);
}

TEST(ParseUpgradableTest, Refusals) {
  struct Case {
    std::string name;
    exec::Output listing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit status", Listing("", 100), "apt list exit 100"},
      {"two fields", Listing("apt/stable 2.6\n"), "malformed apt list row"},
      {"no suite", Listing("apt 2.6.2 amd64\n"), "malformed apt package or suite"},
      {"bad name", Listing("Apt/stable 2.6.2 amd64\n"), "malformed apt package or suite"},
      {"duplicate", Listing("apt/a 1 amd64\napt/b 2 amd64\n"), "duplicate apt package"},
      {"long line", Listing("apt/a 1 amd64 " + std::string(kMaxLineBytes, 'x') + "\n"), "line longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUpgradable(c.listing, kSecuritySuites);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ParseSimulationTest, InstLinesOnly) {
  auto got = ParseSimulation("Reading package lists...\nInst bash [5.2.15-2+b8] (5.2.15-2+b13 Debian:12/oldstable [amd64])\n"
                             "Conf bash (5.2.15-2+b13 Debian:12/oldstable [amd64])\n  Inst indented-too [1]\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (PackageSet{"bash", "indented-too"}));
  for (const char* bad : {"Inst\n", "Inst Bash [1]\n", "Inst a [1]\nInst a [2]\n"}) {
    auto refused = ParseSimulation(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().Text(), "malformed or duplicate apt simulation package");
  }
}

TEST(ParsePackageLinesTest, OneNameALine) {
  auto got = ParsePackageLines("  linux-image-amd64\n\nlibfoo:i386\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (PackageSet{"libfoo:i386", "linux-image-amd64"}));
  for (const char* bad : {"two words\n", "a\na\n", "UPPER\n"}) {
    auto refused = ParsePackageLines(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().Text(), "malformed, duplicate or oversized package list");
  }
}

}  // namespace
}  // namespace rarada::addon::securityupdates
