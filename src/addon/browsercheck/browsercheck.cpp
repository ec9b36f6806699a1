#include "addon/browsercheck/browsercheck.h"

#include <chrono>

#include "addon/browsercheck/call.h"
#include "browser/redact/redact.h"
#include "addon/browsercheck/result.h"
#include "guard/blocked.h"
#include "addon/network.h"
#include "base/cancel_on_exit.h"
#include "base/context.h"
#include "net/url.h"

namespace rarada::addon::browsercheck {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 60s;
// The runner needs time of its own around the script's budget: a sandbox
// to start and tear down, artifacts to keep.
constexpr base::Duration kAnswerGrace = 30s;

// A host the egress guard refuses outright never reaches the runner; any
// other outcome of the lookup, a failure included, lets the run go ahead.
base::Expected<void> RefuseBlockedTarget(const base::Context& ctx, std::string_view url, const Target& target) {
  auto parsed = net::ParseUrl(url);
  if (!parsed) return base::Fail(parsed.error());
  auto addresses = NetworkOf(target)->LookupIPAddr(ctx, parsed->Hostname());
  if (!addresses && base::Is(addresses.error(), guard::ErrBlocked())) return base::Fail(addresses.error());
  return {};
}

}  // namespace

const base::Error& ErrRunnerNotConfigured() {
  static const base::Error err = base::Error::New("browser runner not configured on this box");
  return err;
}

Addon::Addon(std::string socket, base::Clock& clock) : socket_(std::move(socket)), clock_(&clock) {}

std::shared_ptr<Addon> NewWithSocket(std::string socket) {
  return std::make_shared<Addon>(std::move(socket), base::SystemClock());
}

std::shared_ptr<Addon> New() { return NewWithSocket(std::string(kDefaultSocket)); }

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& settings) {
  const Config* config = &settings;

  const base::Duration timeout = target.timeout > 0s ? target.timeout : kDefaultTimeout;
  const base::Duration wait = timeout + kAnswerGrace;
  auto [ctx, cancel] = base::WithTimeout(parent, wait, *clock_);
  base::CancelOnExit release(cancel);

  if (auto ok = RefuseBlockedTarget(ctx, config->url, target); !ok) return base::Fail(NotStarted(ok.error()));

  const base::WallTime started = clock_->Now();
  browser::wire::Request request{
      .url = config->url,
      .script = config->script,
      .max_steps = config->max_steps,
      .timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(),
      .env = target.env.Plain(),
  };
  auto answer = Call(ctx, socket_, request, wait);
  if (!answer) {
    if (base::Is(answer.error(), ErrRunnerNotConfigured())) return base::Fail(NotStarted(answer.error()));
    return base::Fail(answer.error());
  }

  const browser::redact::Redactor redactor(target.env.Plain());
  redactor.HideIn(*answer);
  answer->Normalize(config->max_steps);
  if (answer->outcome == browser::wire::kOutcomeError) return base::Fail(RunError(*config, *answer));

  Result result = ToResult(started, redactor, *answer);
  auto run = BrowserRun(*config, *answer);
  if (!run) return base::Fail(run.error());
  result.browser = std::move(*run);
  return result;
}

}  // namespace rarada::addon::browsercheck
