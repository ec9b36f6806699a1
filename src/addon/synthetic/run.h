// One run of a synthetic journey: the variables known so far, the texts
// that must never show in what the run reports, and the metrics and
// labels of the result it becomes. Made when a run starts, dropped when
// it ends; nothing of it outlives the run.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/assertion/lazy_json.h"
#include "addon/assertion/response.h"
#include "addon/httpcheck/config.h"
#include "addon/synthetic/config.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/url.h"

namespace rarada::addon::synthetic {

// Rounded to whole milliseconds, a half away from zero.
double WholeMillis(base::Duration d);

// Same scheme and host (with its port), both without regard to case.
bool SameOrigin(const net::Url& a, const net::Url& b);

// The value an extraction takes from a step's answer, or the problem;
// `json` is the answer's body as JSON, decoded once for all that read it.
base::Expected<std::string> Extract(const Extraction& x, const std::optional<assertion::Response>& answer,
                                    assertion::LazyJson& json);
base::Expected<std::string> Extract(const Extraction& x, const assertion::Response& answer,
                                    assertion::LazyJson& json);
// The non-empty values of a step's extractions marked secret.
std::vector<std::string> SecretExtractions(const Step& step, const assertion::Response& answer,
                                           assertion::LazyJson& json);

struct Filled {
  httpcheck::Config config;
  std::string problem;  // empty when every placeholder was filled
  bool secret = false;  // a filled value holds a secret
  std::optional<net::Url> url;  // config.url parsed; none with a problem
};

struct Run {
  // The plain variables and the env values, each env value a secret; the
  // run is timed on `clock`, which must outlive it.
  Run(const SyntheticConfig& config, const Env& env, base::Clock& clock);

  Filled Fill(const Step& step) const;
  // The down result of the step numbered `n`.
  Result Fail(std::size_t n, const std::string& detail, const std::string& failed_assertion, const Step& step);
  // The result of a run in which no step was down.
  Result Finish(std::size_t steps);

  std::map<std::string, std::string> variables;
  std::vector<std::string> secrets;
  std::map<std::string, double> metrics;
  std::map<std::string, std::string> labels;
  base::WallTime started_at;
  base::MonoTime start;
  std::size_t passed = 0;
  std::string degraded;  // the first degraded step's note

 private:
  Result Common();

  base::Clock* clock_;
};

}  // namespace rarada::addon::synthetic
