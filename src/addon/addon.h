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

// What an addon made once of a Target's settings, kept beside the Target so
// that every run uses it instead of reading `params` again. Opaque to the core.
class Prepared {
 public:
  virtual ~Prepared() = default;
};

struct Target {
  std::string check_id;
  base::Duration timeout{0};  // 0: the addon's own default
  Env env;
  base::ValueMap params;
  std::string state_dir;
  std::shared_ptr<net::Network> network;  // null: the plain network
  // From the addon's Preparer, of these very params; whoever changes params
  // drops it. A run given it reads nothing of params, so its holder may let
  // them go (the runner does). Null: each run reads params itself.
  std::shared_ptr<const Prepared> prepared;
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

class Addon {
 public:
  virtual ~Addon() = default;
  virtual base::Expected<Result> Check(const base::Context& ctx, const Target& target) = 0;
  virtual Descriptor Describe() const = 0;
  virtual std::string Name() const = 0;
};

// Offered by every registered addon: the first problem of a Target's
// parameters, environment values or timeout, without running anything.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual base::Expected<void> Validate(const Target& target) const = 0;
};

// The validator of an addon, or null when it offers none.
const Validator* ValidatorOf(const Addon& addon);

// Offered by an addon whose runs would otherwise read the same settings
// again each time: what its Check takes from Target::prepared instead of
// the params, all it reads of them. Null when the params have a problem,
// which each run then reports as it would have.
class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual std::shared_ptr<const Prepared> Prepare(const Target& target) const = 0;
};

// The preparer of an addon, or null when it offers none.
const Preparer* PreparerOf(const Addon& addon);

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
