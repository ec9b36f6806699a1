// What a browser check is given, and the checks made on it before any run.
#include <fmt/format.h>

#include <chrono>

#include "addon/browsercheck/browsercheck.h"
#include "addon/browsercheck/result.h"
#include "addon/schema.h"
#include "base/format.h"
#include "param/declared.h"
#include "browser/wire/wire.h"

namespace rarada::addon::browsercheck {
namespace {

using namespace std::chrono_literals;

// The runner's own bound on a run's time budget.
constexpr base::Duration kMaxTimeout = std::chrono::milliseconds(browser::wire::kMaxTimeoutMS);
// Parameters are checked as the request would be, with the default budget.
constexpr std::int64_t kCheckedTimeoutMS = 60000;

// The params, the env and the timeout, as the runner would take them.
base::Expected<Config> ReadTarget(const Target& target) {
  auto config = ParseConfig(target.params);
  if (!config) return base::Fail(config.error());
  if (auto ok = browser::wire::ValidateEnv(target.env.Plain()); !ok) return base::Fail(ok.error());
  if (target.timeout > kMaxTimeout) {
    return base::Fail(fmt::format("timeout {}: at most {}", base::FormatDuration(target.timeout),
                                  base::FormatDuration(kMaxTimeout)));
  }
  // A budget below a millisecond would reach the runner as 0, which it
  // refuses; 0 itself means the default.
  if (target.timeout > 0s && target.timeout < 1ms) {
    return base::Fail(fmt::format("timeout {}: at least {}", base::FormatDuration(target.timeout),
                                  base::FormatDuration(1ms)));
  }
  return config;
}

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "url",
       .summary = "absolute http(s) URL the script starts at",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "script",
       .summary = "Playwright test file (test, test.step, expect)",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "max_steps",
       .summary = "most steps reported",
       .required = false,
       .default_value = "20",
       .reader = param::Reader::kInt},
      {.name = "script_version",
       .summary = "the zarn's version of the script, echoed in the result",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kInt},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config config;
  auto url = param::String(params, "url");
  if (url.err) return base::Fail(url.err);
  if (auto ok = browser::wire::ValidateURL(url.value); !ok) return base::Fail(base::Errorf("param {}", ok.error()));
  config.url = url.value;

  auto script = param::String(params, "script");
  if (script.err) return base::Fail(script.err);
  config.script = script.value;

  auto max_steps = param::Int(params, "max_steps");
  if (max_steps.err) return base::Fail(max_steps.err);
  if (max_steps.present) config.max_steps = max_steps.value;

  browser::wire::Request request{
      .url = config.url, .script = config.script, .max_steps = config.max_steps, .timeout_ms = kCheckedTimeoutMS};
  if (auto ok = request.Validate(); !ok) return base::Fail(base::Errorf("param {}", ok.error()));

  auto version = param::Int(params, "script_version");
  if (version.err) return base::Fail(version.err);
  if (version.value < 0) {
    return base::Fail(fmt::format("param script_version: {}, want 0 or more", version.value));
  }
  config.script_version = version.value;

  if (auto ok = params.RejectUnknown(); !ok) {
    return base::Fail(ok.error());
  }
  return config;
}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "scripted Playwright browser journey in a gVisor sandbox, with per-step results";
  d.params = ParamSchema().params();
  d.takes_env = true;
  return d;
}

// Settings that fail are each run's error too: one that never reached the
// runner, its text the problem's own.
base::Expected<Config> Addon::Read(const Target& target) const {
  auto config = ReadTarget(target);
  if (!config) return base::Fail(NotStarted(config.error()));
  return config;
}

}  // namespace rarada::addon::browsercheck
