// The addon contract: what every check kind implements and what the core
// uses to validate, schedule, run and report a check.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/env.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "param/reader.h"

namespace rarada::base {
class Context;
}
namespace rarada::net {
class Network;
}

namespace rarada::addon {

enum class Status : int { kUnknown = 0, kUp = 1, kDegraded = 2, kDown = 3 };
// "up", "degraded", "down"; "unknown" for any other value.
std::string_view StatusText(Status status);
bool Valid(Status status);

enum class Merge : int { kSum = 1, kMax = 2 };

struct ParamDoc {
  std::string name;
  std::string summary;
  bool required = false;
  std::string default_value;  // empty: no default shown
  param::Reader reader = param::Reader::kAny;  // how its parser decodes it
};

struct Descriptor {
  std::string summary;
  std::vector<ParamDoc> params;
  bool privileged = false;
  bool local_only = false;
  std::vector<std::string> requires_;
  bool agent_only = false;
  bool takes_env = false;
  bool stateful = false;
  std::map<std::string, Merge> metric_merge;
};

struct Target {
  std::string check_id;
  base::Duration timeout{0};  // 0: the addon's own default
  Env env;
  base::ValueMap params;
  std::string state_dir;
  std::shared_ptr<net::Network> network;  // null: the plain network
};

struct Result {
  Status status = Status::kUnknown;
  base::WallTime started_at{};
  base::Duration duration{0};
  std::map<std::string, double> metrics;
  std::map<std::string, std::string> labels;
  std::string detail;
  base::Error err;       // the cause, where the addon has one; carried only
  std::string browser;   // raw JSON of a browser run's record, or empty
};

// What an addon made once of one check's settings: every run of the check
// goes through it and none reads the params again, so whoever holds it may
// let them go (the runner does). It changes no more once made, so runs on
// many threads share it; it must not outlive the addon that made it.
class Prepared {
 public:
  virtual ~Prepared() = default;
  // One run, on the Target the settings were read of (its params aside).
  virtual base::Expected<Result> Check(const base::Context& ctx, const Target& target) const = 0;
};

class Addon {
 public:
  virtual ~Addon() = default;
  virtual Descriptor Describe() const = 0;
  virtual std::string Name() const = 0;
  // The one reading of a Target's settings (its params, and its env and
  // timeout where the addon reads them), without running anything: their
  // first problem, or what every run of the check goes through.
  virtual base::Expected<std::shared_ptr<const Prepared>> Prepare(const Target& target) = 0;
  // Prepare's verdict alone, as a configuration is held to it.
  base::Expected<void> Validate(const Target& target);
};

// Prepare and one run: a one-shot check's whole life.
base::Expected<Result> CheckOnce(Addon& addon, const base::Context& ctx, const Target& target);
inline base::Expected<Result> CheckOnce(Addon&& addon, const base::Context& ctx, const Target& target) {
  return CheckOnce(addon, ctx, target);
}

// The usual addon: its settings, read of a Target into a Settings, are what
// its Check receives, kept as they were read for every run of the check.
template <class Settings>
class AddonOf : public Addon {
 public:
  base::Expected<std::shared_ptr<const Prepared>> Prepare(const Target& target) final {
    base::Expected<Settings> settings = Read(target);
    if (!settings) return base::Fail(settings.error());
    return std::shared_ptr<const Prepared>(std::make_shared<const Bound>(*this, std::move(*settings)));
  }

 protected:
  // The settings of `target`, or their first problem.
  virtual base::Expected<Settings> Read(const Target& target) const = 0;
  virtual base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Settings& settings) = 0;

 private:
  class Bound final : public Prepared {
   public:
    Bound(AddonOf& addon, Settings settings) : addon_(&addon), settings_(std::move(settings)) {}
    base::Expected<Result> Check(const base::Context& ctx, const Target& target) const override {
      return addon_->Check(ctx, target, settings_);
    }

   private:
    AddonOf* addon_;
    const Settings settings_;
  };
};

// The error of a check that cannot decide: text "<reason>: <cause>".
struct UnknownError {
  std::string reason;
  base::Error err;
};
base::Error MakeUnknownError(std::string reason, base::Error err);

// The error of a failed browser run, carrying the run record.
struct BrowserRunError {
  base::Error err;
  std::string run;  // raw JSON
};
base::Error MakeBrowserRunError(base::Error err, std::string run);

}  // namespace rarada::addon
