// Shared parts of the poller's tests: addons with the flags the poller
// looks at, assignment JSON, an applier that records what it is given, and
// a temporary directory for the cache.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/registry.h"
#include "assign/poller.h"
#include "base/json_writer.h"
#include "tests/support/temp_dir.h"

namespace rarada::assign::testing {

class FlagAddon final : public addon::AddonOf<base::ValueMap> {
 public:
  FlagAddon(std::string name, addon::Descriptor descriptor)
      : name_(std::move(name)), descriptor_(std::move(descriptor)) {}
  addon::Descriptor Describe() const override { return descriptor_; }
  std::string Name() const override { return name_; }

 private:
  // "url" is required, as for most real addons.
  base::Expected<base::ValueMap> Read(const addon::Target& target) const override {
    if (!target.params.contains("url")) return base::Fail("param url: required");
    return target.params;
  }
  base::Expected<addon::Result> Check(const base::Context&, const addon::Target&, const base::ValueMap&) override {
    return addon::Result{};
  }

  std::string name_;
  addon::Descriptor descriptor_;
};

// "webcheck" takes env; "localcheck" is local-only; "agentcheck" is
// agent-only; "rootcheck" is privileged.
inline std::unique_ptr<addon::Registry> TestRegistry() {
  auto registry = std::make_unique<addon::Registry>();
  auto add = [&](std::string name, auto set) {
    addon::Descriptor d;
    d.summary = "test " + name;
    set(d);
    EXPECT_TRUE(registry->Register(std::make_shared<FlagAddon>(name, d)).has_value());
  };
  add("webcheck", [](addon::Descriptor& d) { d.takes_env = true; });
  add("localcheck", [](addon::Descriptor& d) { d.local_only = true; });
  add("agentcheck", [](addon::Descriptor& d) { d.agent_only = true; });
  add("rootcheck", [](addon::Descriptor& d) { d.privileged = true; });
  return registry;
}

struct AsgSpec {
  std::string id;
  std::string addon = "webcheck";
  std::string interval = "60s";
  std::string env_json{};                 // e.g. {"TOKEN":"x"}; empty: no env
  std::string url = "https://web.test/";  // empty: no "url" at all
};

inline std::string AsgJson(const AsgSpec& a) {
  std::string with = "{";
  if (!a.url.empty()) with += "\"url\":" + base::JsonQuote(a.url);
  if (!a.env_json.empty()) with += std::string(a.url.empty() ? "" : ",") + "\"env\":" + a.env_json;
  with += "}";
  return "{\"id\":" + base::JsonQuote(a.id) + ",\"addon\":" + base::JsonQuote(a.addon) + ",\"with\":" + with +
         ",\"interval\":" + base::JsonQuote(a.interval) +
         ",\"sample_interval\":\"60s\",\"timeout\":\"10s\",\"report\":\"on_change\",\"down_level\":400}";
}

inline std::string SetJson(const std::vector<AsgSpec>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i > 0 ? "," : "") + AsgJson(list[i]);
  return out + "]";
}

inline std::vector<std::string> IdsOf(const std::vector<config::Check>& checks) {
  std::vector<std::string> ids;
  for (const auto& c : checks) ids.push_back(c.id);
  return ids;
}

// Records every call; shares one ordered trace with the uploads callback.
class RecordingApplier final : public Applier {
 public:
  void Apply(const std::vector<config::Check>& checks) override {
    {
      std::lock_guard lock(mu_);
      applied_.push_back(checks);
      trace_.push_back("apply");
    }
    cv_.notify_all();
  }
  void Reruns(const std::vector<std::string>& ids) override {
    {
      std::lock_guard lock(mu_);
      reruns_.push_back(ids);
      trace_.push_back("reruns");
    }
    cv_.notify_all();
  }
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    trace_.push_back(std::move(what));
  }

  std::vector<std::vector<config::Check>> Applied() const {
    std::lock_guard lock(mu_);
    return applied_;
  }
  std::vector<std::vector<std::string>> RerunLists() const {
    std::lock_guard lock(mu_);
    return reruns_;
  }
  std::vector<std::string> Trace() const {
    std::lock_guard lock(mu_);
    return trace_;
  }
  // Waits (in real time) until Apply and Reruns have been called this often.
  [[nodiscard]] bool WaitFor(std::size_t applies, std::size_t reruns,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return applied_.size() >= applies && reruns_.size() >= reruns; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<config::Check>> applied_;
  std::vector<std::vector<std::string>> reruns_;
  std::vector<std::string> trace_;
};

using rarada::testing::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rarada::assign::testing
