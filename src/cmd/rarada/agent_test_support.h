// Shared parts of the agent command's tests: a temporary directory, an
// output that tasks may write while the test reads it, condition waits
// with a bound, and addons and sensors with the flags the command looks at.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "addon/addon.h"
#include "base/context.h"
#include "base/duration.h"
#include "cmd/rarada/output.h"
#include "config/config.h"
#include "sensor/sensor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace rarada::cmd::testing {

using rarada::testing::TempDir;

// Written by the agent's tasks, read by the test at the same time.
class LockedOutput final : public Output {
 public:
  base::Expected<void> Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
    changed_.notify_all();
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the text holds `part`; false after `timeout` of real time.
  bool WaitFor(std::string_view part, base::Duration timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// For conditions that no notification marks (files on disk, a fake's record).
inline bool WaitUntil(const std::function<bool()>& done, base::Duration timeout = std::chrono::seconds(10)) {
  return rarada::testing::WaitUntil(done, timeout);
}

// Reads the variables from a fixed table instead of the process.
inline config::LookupEnv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto found = vars.find(name);
    return found == vars.end() ? std::string() : found->second;
  };
}

// Always up; declares the flags it is given.
class FlagAddon final : public addon::AddonOf<base::ValueMap> {
 public:
  FlagAddon(std::string name, bool stateful, bool takes_env = false, bool local_only = false)
      : name_(std::move(name)), stateful_(stateful), takes_env_(takes_env), local_only_(local_only) {}
  base::Expected<base::ValueMap> Read(const addon::Target& target) const override { return target.params; }
  base::Expected<addon::Result> Check(const base::Context&, const addon::Target&, const base::ValueMap&) override {
    addon::Result result;
    result.status = addon::Status::kUp;
    return result;
  }
  addon::Descriptor Describe() const override {
    addon::Descriptor d;
    d.summary = "fake " + name_;
    d.stateful = stateful_;
    d.takes_env = takes_env_;
    d.local_only = local_only_;
    return d;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  bool stateful_;
  bool takes_env_;
  bool local_only_;
};

// `stops`: Run returns at once, which the runner takes for a failed sensor.
class FlagSensor final : public sensor::Sensor {
 public:
  FlagSensor(std::string name, bool stateful, bool stops = false)
      : name_(std::move(name)), stateful_(stateful), stops_(stops) {}
  sensor::Descriptor Describe() const override {
    sensor::Descriptor d;
    d.summary = "fake " + name_;
    d.stateful = stateful_;
    return d;
  }
  std::string Name() const override { return name_; }
  base::Expected<void> Run(const base::Context& ctx, sensor::Emitter&) override {
    if (stops_) return base::Fail("watch lost");
    ctx.Wait();
    return {};
  }
  base::Expected<void> Validate(const sensor::Config&) const override { return {}; }

 private:
  std::string name_;
  bool stateful_;
  bool stops_;
};

}  // namespace rarada::cmd::testing
