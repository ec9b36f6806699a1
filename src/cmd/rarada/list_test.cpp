#include "cmd/rarada/list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/rarada/test_output.h"

namespace rarada::cmd {
namespace {

class DescribedAddon : public addon::AddonOf<base::ValueMap> {
 public:
  DescribedAddon(std::string name, addon::Descriptor descriptor)
      : name_(std::move(name)), descriptor_(std::move(descriptor)) {}
  base::Expected<base::ValueMap> Read(const addon::Target& target) const override { return target.params; }
  base::Expected<addon::Result> Check(const base::Context&, const addon::Target&, const base::ValueMap&) override {
    return addon::Result{};
  }
  addon::Descriptor Describe() const override { return descriptor_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  addon::Descriptor descriptor_;
};

addon::Registry RegistryOf(std::vector<std::pair<std::string, addon::Descriptor>> addons) {
  addon::Registry registry;
  for (auto& [name, descriptor] : addons) {
    auto registered = registry.Register(std::make_shared<DescribedAddon>(name, descriptor));
    EXPECT_TRUE(registered.has_value()) << name;
  }
  return registry;
}

TEST(ListTest, WritesEachAddonWithItsFlagsRequirementsAndParameters) {
  addon::Descriptor ssh;
  ssh.summary = "log in over SSH";
  ssh.privileged = true;
  ssh.local_only = true;
  ssh.requires_ = {"an SSH private key file", "a known_hosts entry for the target"};
  ssh.params = {
      {.name = "address", .summary = "host:port", .required = true, .default_value = "localhost:22"},
      {.name = "timeout", .summary = "bound on the login", .required = false, .default_value = "15s"},
      {.name = "user", .summary = "login name", .required = false, .default_value = ""},
      {.name = "a_parameter_name_longer", .summary = "long", .required = false, .default_value = ""},
      {.name = "größe", .summary = "padded by characters", .required = false, .default_value = ""},
  };
  addon::Descriptor every_flag;
  every_flag.summary = "all three";
  every_flag.local_only = true;
  every_flag.agent_only = true;
  every_flag.privileged = true;
  addon::Descriptor smtp;
  smtp.summary = "SMTP dialogue";
  smtp.agent_only = true;
  addon::Descriptor updates;
  updates.summary = "pending security updates";
  updates.privileged = true;
  addon::Descriptor twelve;
  twelve.summary = "name of exactly twelve";
  addon::Descriptor bare;
  bare.summary = "";

  // Registered out of order: the listing is in ascending byte order.
  addon::Registry registry = RegistryOf({
      {"sshcheck", ssh},
      {"smtpcheck", smtp},
      {"securityupdates", updates},
      {"abcdefghijkl", twelve},
      {"Zeta", bare},
      {"allflags", every_flag},
  });

  StringOutput out;
  ASSERT_TRUE(RunList(registry, out).has_value());
  EXPECT_EQ(out.Text(),
            "Zeta         \n"
            "abcdefghijkl name of exactly twelve\n"
            "allflags     all three (privileged, opt-in) (agent only) (local config only)\n"
            "securityupdates pending security updates (privileged, opt-in)\n"
            "smtpcheck    SMTP dialogue (agent only)\n"
            "sshcheck     log in over SSH (privileged, opt-in) (local config only)\n"
            "  requires: an SSH private key file\n"
            "  requires: a known_hosts entry for the target\n"
            "  address            host:port  (required)\n"
            "  timeout            bound on the login  (default 15s)\n"
            "  user               login name\n"
            "  a_parameter_name_longer long\n"
            "  größe              padded by characters\n");
}

TEST(ListTest, EmptyRegistryWritesNothing) {
  addon::Registry registry;
  FailingOutput out;
  ASSERT_TRUE(RunList(registry, out).has_value());
  EXPECT_EQ(out.Writes(), 0);
}

TEST(ListTest, FailedWriteEndsTheListing) {
  addon::Descriptor d;
  d.summary = "s";
  d.requires_ = {"x"};
  addon::Registry registry = RegistryOf({{"a", d}, {"b", d}});
  FailingOutput out;
  auto listed = RunList(registry, out);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Text(), "write output: write /dev/stdout: broken pipe");
  EXPECT_EQ(out.Writes(), 1);
}

}  // namespace
}  // namespace rarada::cmd
