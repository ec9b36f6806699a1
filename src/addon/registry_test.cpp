#include "addon/registry.h"

#include <gtest/gtest.h>

namespace rarada::addon {
namespace {

class NamedAddon : public AddonOf<base::ValueMap> {
 public:
  explicit NamedAddon(std::string name) : name_(std::move(name)) {}
  base::Expected<base::ValueMap> Read(const Target& target) const override { return target.params; }
  base::Expected<Result> Check(const base::Context&, const Target&, const base::ValueMap&) override { return Result{}; }
  Descriptor Describe() const override { return {}; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

TEST(AddonRegistry, RegisterLookupAndSortedNames) {
  Registry registry;
  EXPECT_TRUE(registry.Names().empty());
  auto tcp = std::make_shared<NamedAddon>("tcpcheck");
  for (const char* name : {"tcpcheck", "httpcheck", "Zeta", "dnscheck"}) {
    auto addon = name == std::string("tcpcheck") ? tcp : std::make_shared<NamedAddon>(name);
    ASSERT_TRUE(registry.Register(addon).has_value()) << name;
  }
  // Byte order: upper case before lower case.
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"Zeta", "dnscheck", "httpcheck", "tcpcheck"}));
  EXPECT_EQ(registry.Lookup("tcpcheck"), tcp);
  EXPECT_EQ(registry.Lookup("udpcheck"), nullptr);
  EXPECT_EQ(registry.Lookup("TCPCHECK"), nullptr);
}

TEST(AddonRegistry, Errors) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<NamedAddon>("httpcheck")).has_value());
  ASSERT_TRUE(registry.Register(std::make_shared<NamedAddon>("a\"b")).has_value());

  struct Case {
    std::string name;
    std::shared_ptr<Addon> addon;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty name", std::make_shared<NamedAddon>(""), "register addon: empty name"},
      {"repeated name", std::make_shared<NamedAddon>("httpcheck"),
       "register addon \"httpcheck\": already registered"},
      {"repeated name is quoted", std::make_shared<NamedAddon>("a\"b"),
       "register addon \"a\\\"b\": already registered"},
      {"null addon", nullptr, "register addon: nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = registry.Register(c.addon);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The first registrations stay, and nothing else was added.
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"a\"b", "httpcheck"}));
}

}  // namespace
}  // namespace rarada::addon
