#include "report/client_errors.h"

#include <fmt/format.h>

#include "report/handshake.h"
#include "report/outdated_error.h"

namespace rarada::report {

namespace {

// The first error of the chain (depth first) whose payload is a T.
template <class T>
base::Error FindTyped(const base::Error& err) {
  if (!err) return {};
  if (err.PayloadIf<T>() != nullptr) return err;
  for (const base::Error& cause : err.Causes()) {
    if (base::Error found = FindTyped<T>(cause)) return found;
  }
  return {};
}

}  // namespace

std::string RetryableError::Text() const {
  if (retry_after <= base::Duration::zero()) return fmt::format("ingest: status {}", status_code);
  return fmt::format("ingest: status {}, retry after {}", status_code, base::FormatDuration(retry_after));
}

base::Error MakeRetryableError(RetryableError retryable) {
  std::string text = retryable.Text();
  return base::Error::Typed(std::move(text), std::move(retryable));
}

std::string RejectedError::TextShowing(std::string_view shown_body) const {
  return fmt::format("{}: status {}: {}", route, status_code, shown_body);
}

base::Error MakeRejectedError(RejectedError rejected) {
  std::string text = rejected.Text();
  return base::Error::Typed(std::move(text), std::move(rejected));
}

std::string CancelledError::Text() const { return fmt::format("ingest: request ended by caller: {}", err.Text()); }

base::Error MakeCancelledError(base::Error ctx_err) {
  CancelledError cancelled{ctx_err};
  std::string text = cancelled.Text();
  return base::Error::Typed(std::move(text), std::move(cancelled), {std::move(ctx_err)});
}

const base::Error& ErrNoIngestToken() {
  static const base::Error err = base::Error::New("ingest: no ingest token configured");
  return err;
}

const base::Error& ErrNoAgentToken() {
  static const base::Error err = base::Error::New("results: no agent token configured");
  return err;
}

const base::Error& ErrNoFleetToken() {
  static const base::Error err = base::Error::New("fleet: no fleet token configured");
  return err;
}

const base::Error& ErrNoHeartbeatRoute() {
  static const base::Error err = base::Error::New("agent heartbeat: the zarn has no such route");
  return err;
}

bool Retryable(const base::Error& err) {
  return base::As<RetryableError>(err) != nullptr || base::As<OutdatedError>(err) != nullptr;
}

base::Duration RetryAfter(const base::Error& err) {
  if (const auto* retryable = base::As<RetryableError>(err)) return retryable->retry_after;
  if (base::As<OutdatedError>(err) != nullptr) return kHoldPeriod;
  return base::Duration::zero();
}

bool Cancelled(const base::Error& err) { return base::As<CancelledError>(err) != nullptr; }

bool Unanswered(const base::Error& err) {
  const auto* retryable = base::As<RetryableError>(err);
  return retryable != nullptr && retryable->status_code == 0;
}

bool Outdated(const base::Error& err) { return base::As<OutdatedError>(err) != nullptr; }

base::Error HeldError(const base::Error& err) { return FindTyped<OutdatedError>(err); }

}  // namespace rarada::report
