// Addons and sensors for the configuration tests: each declares the flags
// the rules look at (privileged, local-only, takes-env, stateful) and checks
// its parameters the way real ones do, without running anything; and the
// fixture that parses files against them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "addon/addon.h"
#include "base/format.h"
#include "param/param.h"
#include "addon/registry.h"
#include "base/error.h"
#include "config/config.h"
#include "sensor/sensor.h"

namespace rarada::config::testing {

using AddonValidate = std::function<base::Expected<void>(const addon::Target&)>;
using SensorValidate = std::function<base::Expected<void>(const sensor::Config&)>;

class FakeAddon : public addon::AddonOf<base::ValueMap> {
 public:
  FakeAddon(std::string name, addon::Descriptor descriptor, AddonValidate validate = nullptr)
      : name_(std::move(name)), descriptor_(std::move(descriptor)), validate_(std::move(validate)) {}

  addon::Descriptor Describe() const override { return descriptor_; }
  std::string Name() const override { return name_; }

 private:
  base::Expected<base::ValueMap> Read(const addon::Target& target) const override {
    if (validate_) {
      if (auto valid = validate_(target); !valid) return base::Fail(valid.error());
    }
    return target.params;
  }
  base::Expected<addon::Result> Check(const base::Context&, const addon::Target&, const base::ValueMap&) override {
    addon::Result result;
    result.status = addon::Status::kUp;
    return result;
  }

  std::string name_;
  addon::Descriptor descriptor_;
  AddonValidate validate_;
};

class FakeSensor : public sensor::Sensor {
 public:
  FakeSensor(std::string name, bool stateful, SensorValidate validate)
      : name_(std::move(name)), stateful_(stateful), validate_(std::move(validate)) {}

  sensor::Descriptor Describe() const override {
    sensor::Descriptor descriptor;
    descriptor.summary = "fake " + name_;
    descriptor.stateful = stateful_;
    return descriptor;
  }
  std::string Name() const override { return name_; }
  base::Expected<void> Run(const base::Context&, sensor::Emitter&) override { return {}; }
  base::Expected<void> Validate(const sensor::Config& config) const override {
    return validate_(config);
  }

 private:
  std::string name_;
  bool stateful_;
  SensorValidate validate_;
};

inline addon::Descriptor Flags(bool privileged, bool local_only, bool takes_env, bool stateful) {
  addon::Descriptor descriptor;
  descriptor.summary = "fake";
  descriptor.privileged = privileged;
  descriptor.local_only = local_only;
  descriptor.takes_env = takes_env;
  descriptor.stateful = stateful;
  return descriptor;
}

// host is required and port, when given, is a number.
inline base::Expected<void> ValidateHostPort(const addon::Target& target) {
  if (auto unknown = param::RejectUnknown(target.params, {"host", "port"}); !unknown) {
    return unknown;
  }
  auto host = param::String(target.params, "host");
  if (host.err) return base::Fail(host.err);
  if (!host.present || host.value.empty()) return base::Fail("host is required");
  auto port = param::Int(target.params, "port");
  if (port.err) return base::Fail(port.err);
  return {};
}

// browsercheck, httpcheck, icmpping, logwatch (stateful, local only),
// portscan (privileged; wants 30s or more), synthetic, tcpcheck.
inline addon::Registry TestAddons() {
  using namespace std::chrono_literals;
  addon::Registry registry;
  auto add = [&registry](std::string name, addon::Descriptor descriptor,
                         AddonValidate validate = nullptr) {
    auto registered = registry.Register(
        std::make_shared<FakeAddon>(std::move(name), std::move(descriptor), std::move(validate)));
    EXPECT_TRUE(registered.has_value()) << registered.error().Text();
  };
  add("browsercheck", Flags(false, false, true, false));
  add("httpcheck", Flags(false, false, true, false),
      [](const addon::Target& target) -> base::Expected<void> {
        if (auto unknown = param::RejectUnknown(target.params, {"url", "body"}); !unknown) {
          return unknown;
        }
        if (!param::String(target.params, "url").present) return base::Fail("url is required");
        return {};
      });
  add("icmpping", Flags(false, false, false, false));
  add("logwatch", Flags(false, true, false, true));
  add("portscan", Flags(true, false, false, true),
      [](const addon::Target& target) -> base::Expected<void> {
        if (target.timeout > 0s && target.timeout < 30s) {
          return base::Fail(fmt::format("timeout {} is too short to scan; want at least 30s",
                                        target.timeout));
        }
        return {};
      });
  add("synthetic", Flags(false, false, true, false));
  add("tcpcheck", Flags(false, false, false, false), ValidateHostPort);
  return registry;
}

// filewatch (stateful; takes paths), pressure (stateful; this platform lacks
// it), teststream (no parameters).
inline sensor::Registry TestSensors() {
  sensor::Registry registry;
  auto add = [&registry](std::string name, bool stateful, SensorValidate validate) {
    auto registered = registry.Register(
        std::make_shared<FakeSensor>(std::move(name), stateful, std::move(validate)));
    EXPECT_TRUE(registered.has_value()) << registered.error().Text();
  };
  add("filewatch", true, [](const sensor::Config& config) -> base::Expected<void> {
    auto paths = param::StringList(config.params, "paths");
    if (paths.err) return base::Fail(paths.err);
    if (paths.value.empty()) return base::Fail("paths: at least one path is required");
    return param::RejectUnknown(config.params, {"paths"});
  });
  add("pressure", true, [](const sensor::Config&) -> base::Expected<void> {
    return base::Fail("Linux PSI unavailable: stat /proc/pressure/cpu: no such file or directory");
  });
  add("teststream", false, [](const sensor::Config& config) -> base::Expected<void> {
    if (!config.params.empty()) return base::Fail("takes no parameters");
    return {};
  });
  return registry;
}

// Lines 1-5 of the files the tests parse: a valid agent section.
inline const std::string kAgent =
    "agent:\n"
    "  id: a1\n"
    "  zarn:\n"
    "    url: https://zarn.example\n"
    "    token_env: QL_TOKEN\n";

// Configuration files read against the test addons and sensors.
class ConfigTest : public ::testing::Test {
 protected:
  base::Expected<Config> ParseText(const std::string& text) { return Parse(text, addons_, sensors_); }

  addon::Registry addons_ = TestAddons();
  sensor::Registry sensors_ = TestSensors();
};

}  // namespace rarada::config::testing
