#include "cmd/rarada/registries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace rarada::cmd {
namespace {

Getenv EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  };
}

TEST(DefaultSensorRegistryTest, TestSensorOnlyWhenEnabledByExactlyOne) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool registered;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},   {"1", true},  {"true", false}, {"yes", false},
      {" 1", false},         {"1 ", false}, {"01", false}, {"0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? base::Quote(*c.value) : "unset");
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["QUORLANE_ENABLE_TEST_SENSOR"] = *c.value;
    sensor::Registry registry = DefaultSensorRegistry(EnvOf(vars));
    EXPECT_EQ(registry.Lookup("teststream") != nullptr, c.registered);
    EXPECT_NE(registry.Lookup("filewatch"), nullptr);
    EXPECT_NE(registry.Lookup("pressure"), nullptr);
    EXPECT_NE(registry.Lookup("listeningports"), nullptr);
    EXPECT_NE(registry.Lookup("servicewatch"), nullptr);
    EXPECT_NE(registry.Lookup("nftwatch"), nullptr);
    EXPECT_NE(registry.Lookup("authwatch"), nullptr);
    EXPECT_NE(registry.Lookup("network"), nullptr);
  }
}

TEST(DefaultRegistryTest, EveryListedNameResolvesToItsOwnAddon) {
  auto registry = DefaultRegistry();
  ASSERT_TRUE(registry.has_value()) << registry.error().Text();
  const std::vector<std::string> names = registry->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "tcpcheck"), names.end());
  for (const std::string& name : registry->Names()) {
    SCOPED_TRACE(name);
    auto a = registry->Lookup(name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Name(), name);
  }
}

}  // namespace
}  // namespace rarada::cmd
