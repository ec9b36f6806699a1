#include "sensor/sensor.h"

#include <gtest/gtest.h>

namespace rarada::sensor {
namespace {

class NamedSensor : public Sensor {
 public:
  explicit NamedSensor(std::string name) : name_(std::move(name)) {}
  Descriptor Describe() const override { return {}; }
  std::string Name() const override { return name_; }
  base::Expected<void> Run(const base::Context&, Emitter&) override { return {}; }
  base::Expected<void> Validate(const Config&) const override { return {}; }

 private:
  std::string name_;
};

class ConfigurableSensor : public NamedSensor, public Configurer {
 public:
  ConfigurableSensor() : NamedSensor("pressure") {}
  base::Expected<std::shared_ptr<Sensor>> Configure(const Config& config) const override {
    return std::make_shared<NamedSensor>("configured " + config.id);
  }
};

TEST(ConfigurerOf, FindsTheConfigurerBesideTheSensor) {
  ConfigurableSensor configurable;
  const Configurer* configurer = ConfigurerOf(configurable);
  ASSERT_NE(configurer, nullptr);
  auto configured = configurer->Configure(Config{.id = "p1", .params = {}, .state_dir = ""});
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ((*configured)->Name(), "configured p1");

  NamedSensor plain("teststream");
  EXPECT_EQ(ConfigurerOf(plain), nullptr);
}

TEST(SensorRegistry, RegisterLookupAndSortedNames) {
  Registry registry;
  EXPECT_TRUE(registry.Names().empty());
  auto pressure = std::make_shared<ConfigurableSensor>();
  ASSERT_TRUE(registry.Register(std::make_shared<NamedSensor>("servicewatch")).has_value());
  ASSERT_TRUE(registry.Register(pressure).has_value());
  ASSERT_TRUE(registry.Register(std::make_shared<NamedSensor>("authwatch")).has_value());
  ASSERT_TRUE(registry.Register(std::make_shared<NamedSensor>("Network")).has_value());

  EXPECT_EQ(registry.Names(),
            (std::vector<std::string>{"Network", "authwatch", "pressure", "servicewatch"}));
  EXPECT_EQ(registry.Lookup("pressure"), pressure);
  EXPECT_EQ(registry.Lookup("teststream"), nullptr);
}

TEST(SensorRegistry, Errors) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<NamedSensor>("filewatch")).has_value());

  struct Case {
    std::string name;
    std::shared_ptr<Sensor> sensor;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null sensor", nullptr, "register sensor: nil"},
      {"empty name", std::make_shared<NamedSensor>(""), "register sensor: empty name"},
      {"repeated name", std::make_shared<NamedSensor>("filewatch"),
       "register sensor \"filewatch\": already registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = registry.Register(c.sensor);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"filewatch"}));
}

}  // namespace
}  // namespace rarada::sensor
