#include "addon/synthetic/synthetic.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/format.h"
#include "guard/blocked.h"
#include "addon/httpcheck/exchange.h"
#include "addon/httpcheck/failure.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "addon/synthetic/config.h"
#include "addon/synthetic/env_rules.h"
#include "addon/synthetic/run.h"
#include "net/http.h"

namespace rarada::addon::synthetic {

namespace {

constexpr base::Duration kDefaultMaxRun = std::chrono::seconds(60);
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// Keeps a step that carries a secret on its own origin: a redirect
// elsewhere would hand its headers and body to another site.
httpcheck::RedirectHook SameOriginHook(const net::Url& origin) {
  return [origin](const net::HttpRequest& next, std::span<const net::HttpRequest>) -> base::Expected<void> {
    auto url = net::ParseUrl(next.url);
    if (!url || !SameOrigin(*url, origin)) return base::Fail(httpcheck::ErrCrossOrigin());
    return {};
  };
}

std::string TokenId(const std::string& check_id, std::size_t n) {
  return check_id + std::string(1, '\0') + "step " + std::to_string(n);
}

}  // namespace

Synthetic::Synthetic(SyntheticOptions options)
    : clock_(options.http.clock != nullptr ? options.http.clock : &base::SystemClock()),
      max_run_(options.max_run),
      http_([&] {
        options.http.clock = clock_;
        return std::move(options.http);
      }()) {}

Descriptor Synthetic::Describe() const {
  Descriptor d;
  d.summary = "multi-step HTTP check: up to 10 requests in order, with variables between steps";
  d.params = ParamSchema().params();
  d.takes_env = true;
  return d;
}

base::Expected<Plan> Synthetic::Read(const Target& target) const { return ReadPlan(target); }

base::Expected<Result> Synthetic::Check(const base::Context& ctx, const Target& target, const Plan& plan) {
  const SyntheticConfig& config = plan.config;
  const base::Duration max_run = max_run_ > base::Duration::zero() ? max_run_ : kDefaultMaxRun;
  const base::Duration timeout = target.timeout > base::Duration::zero() ? target.timeout : kDefaultTimeout;
  RunContext budget(ctx, std::min(max_run, timeout), *clock_);
  Run run(config, target.env, *clock_);
  for (std::size_t n = 1; n <= config.steps.size(); ++n) {
    Outcome outcome = RunStep(budget.ctx(), run, n, target, config.steps[n - 1], plan.creds[n - 1]);
    if (outcome.stop) return std::move(outcome.result);
  }
  return run.Finish(config.steps.size());
}

Synthetic::Outcome Synthetic::RunStep(const base::Context& ctx, Run& run, std::size_t n, const Target& target,
                                      const Step& step, const httpcheck::Credentials& creds) {
  auto stop = [](base::Expected<Result> result) { return Outcome{.stop = true, .result = std::move(result)}; };
  Filled filled = run.Fill(step);
  if (!filled.problem.empty()) return stop(run.Fail(n, filled.problem, "", step));

  httpcheck::Request request{.cfg = &filled.config,
                             .url = &*filled.url,
                             .creds = creds,
                             .network = NetworkOf(target),
                             .token_id = TokenId(target.check_id, n),
                             .secrets = run.secrets,
                             .redirect = {}};
  if (filled.secret || step.config.auth.mode != httpcheck::AuthMode::kNone) {
    request.redirect = SameOriginHook(step.origin);
  }
  // Known before the answer is judged, so the step's own details hide them.
  std::vector<std::string> extracted_secrets;
  request.answer_secrets = [&](const assertion::Response& answer, assertion::LazyJson& json) {
    extracted_secrets = SecretExtractions(step, answer, json);
    return extracted_secrets;
  };
  auto exchanged = http_.Exchange(ctx, request);
  if (!exchanged) {
    if (base::Is(exchanged.error(), guard::ErrBlocked())) {
      return stop(base::Fail(base::Errorf("step {}: {}", n, exchanged.error())));
    }
    // The cause is left out: it may quote the filled URL, secrets and all.
    return stop(base::Fail(fmt::format("step {}: the request could not be built", n)));
  }
  httpcheck::ExchangeResult& x = *exchanged;
  run.secrets.insert(run.secrets.end(), x.echoes.begin(), x.echoes.end());
  run.secrets.insert(run.secrets.end(), extracted_secrets.begin(), extracted_secrets.end());
  run.metrics[fmt::format("step_{}_ms", n)] = WholeMillis(x.result.duration);
  if (x.response) run.metrics[fmt::format("step_{}_status_code", n)] = x.response->status;

  if (x.result.status == Status::kDown) {
    auto failed = x.result.labels.find("failed_assertion");
    return stop(run.Fail(n, x.result.detail, failed == x.result.labels.end() ? "" : failed->second, step));
  }
  for (const Extraction& extraction : step.extract) {
    auto value = Extract(extraction, x.response, x.json);
    if (!value) return stop(run.Fail(n, "extract " + extraction.var + ": " + value.error().Text(), "", step));
    run.variables[extraction.var] = std::move(*value);
  }
  if (x.result.status == Status::kDegraded && run.degraded.empty()) {
    run.degraded = step.Label(n) + ": " + x.result.detail;
  }
  ++run.passed;
  return Outcome{};
}

std::shared_ptr<addon::Addon> NewSynthetic() { return std::make_shared<Synthetic>(); }

}  // namespace rarada::addon::synthetic
