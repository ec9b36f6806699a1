#include "cmd/rarada/registries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "addon/browsercheck/browsercheck.h"
#include "addon/dnscheck/dnscheck.h"
#include "addon/domainexpiry/config.h"
#include "addon/grpccheck/settings.h"
#include "addon/hostmetrics/hostmetrics.h"
#include "addon/httpcheck/config.h"
#include "addon/icmpping/icmpping.h"
#include "addon/logwatch/config.h"
#include "addon/mailcheck/config.h"
#include "addon/portscan/config.h"
#include "addon/securityupdates/securityupdates.h"
#include "addon/sshcheck/config.h"
#include "addon/synthetic/config.h"
#include "addon/tcpcheck/tcpcheck.h"
#include "addon/tlscert/tlscert.h"
#include "addon/traceroute/config.h"
#include "addon/udpcheck/udpcheck.h"
#include "addon/websocket/settings.h"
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

// What `rarada list` prints of each addon's parameters is its kind's one
// schema, the list its parser reads through, each parameter with the
// reader that decodes it; an addon without one fails.
TEST(DefaultRegistryTest, EveryAddonDescribesTheSchemaItsParserReads) {
  namespace a = addon;
  const std::map<std::string, const a::Schema*> schemas = {
      {"browsercheck", &a::browsercheck::ParamSchema()}, {"dnscheck", &a::dnscheck::ParamSchema()},
      {"domainexpiry", &a::domainexpiry::ParamSchema()}, {"grpccheck", &a::grpccheck::ParamSchema()},
      {"hostmetrics", &a::hostmetrics::ParamSchema()},   {"httpcheck", &a::httpcheck::ParamSchema()},
      {"icmpping", &a::icmpping::ParamSchema()},         {"imapcheck", &a::mailcheck::ParamSchema()},
      {"logwatch", &a::logwatch::ParamSchema()},         {"popcheck", &a::mailcheck::ParamSchema()},
      {"portscan", &a::portscan::ParamSchema()},         {"securityupdates", &a::securityupdates::ParamSchema()},
      {"smtpcheck", &a::mailcheck::ParamSchema()},       {"sshcheck", &a::sshcheck::ParamSchema()},
      {"synthetic", &a::synthetic::ParamSchema()},       {"tcpcheck", &a::tcpcheck::ParamSchema()},
      {"tlscert", &a::tlscert::ParamSchema()},           {"traceroute", &a::traceroute::ParamSchema()},
      {"udpcheck", &a::udpcheck::ParamSchema()},         {"websocket", &a::websocket::ParamSchema()},
  };
  auto registry = DefaultRegistry();
  ASSERT_TRUE(registry.has_value()) << registry.error().Text();
  EXPECT_EQ(registry->Names().size(), schemas.size());
  for (const std::string& name : registry->Names()) {
    SCOPED_TRACE(name);
    auto schema = schemas.find(name);
    ASSERT_NE(schema, schemas.end()) << "no schema";
    const std::vector<a::ParamDoc> listed = registry->Lookup(name)->Describe().params;
    const std::vector<a::ParamDoc>& declared = schema->second->params();
    ASSERT_EQ(listed.size(), declared.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].name, declared[i].name);
      EXPECT_EQ(listed[i].summary, declared[i].summary) << declared[i].name;
      EXPECT_EQ(listed[i].required, declared[i].required) << declared[i].name;
      EXPECT_EQ(listed[i].default_value, declared[i].default_value) << declared[i].name;
      EXPECT_NE(declared[i].reader, param::Reader::kAny) << declared[i].name << ": no reader declared";
    }
  }
}

}  // namespace
}  // namespace rarada::cmd
