// The synthetic check: a short scripted journey of up to ten HTTP
// requests in order, each a full HTTP check exchange with its own
// assertions and authentication, values carried between steps through
// `{{name}}` placeholders, within one time budget.
#pragma once

#include <memory>
#include <string>

#include "addon/addon.h"
#include "addon/httpcheck/httpcheck.h"
#include "addon/synthetic/env_rules.h"
#include "base/clock.h"
#include "base/duration.h"

namespace rarada::addon::synthetic {

struct Run;
struct Step;

struct SyntheticOptions {
  httpcheck::AddonOptions http{};  // its own HTTP check's options
  base::Duration max_run{0};       // 0: 60 seconds
};

// One instance serves every synthetic run at once; its only shared state
// is the token cache of its own HTTP check, apart from the httpcheck
// addon's. Its settings are the parsed steps and each step's credentials;
// the variables and secrets of a run are the run's own.
class Synthetic final : public addon::AddonOf<Plan> {
 public:
  Synthetic() : Synthetic(SyntheticOptions{}) {}
  explicit Synthetic(SyntheticOptions options);

  Descriptor Describe() const override;
  std::string Name() const override { return "synthetic"; }

 private:
  base::Expected<Plan> Read(const Target& target) const override;
  base::Expected<Result> Check(const base::Context& ctx, const Target& target, const Plan& plan) override;

  // Whether the run goes on after the step numbered `n`; when it stops,
  // the down result or the check's error.
  struct Outcome {
    bool stop = false;
    base::Expected<Result> result{};
  };
  Outcome RunStep(const base::Context& ctx, Run& run, std::size_t n, const Target& target, const Step& step,
                  const httpcheck::Credentials& creds);

  base::Clock* clock_;
  base::Duration max_run_;
  httpcheck::Addon http_;
};

std::shared_ptr<addon::Addon> NewSynthetic();

}  // namespace rarada::addon::synthetic
