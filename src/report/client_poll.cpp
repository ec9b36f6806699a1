// The configuration long polls of the zarn client.
#include "base/format.h"
#include "report/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/url.h"
#include "report/client_errors.h"
#include "report/handshake.h"
#include "report/redact_url.h"

namespace rarada::report {

namespace {

base::Duration ClampWait(base::Duration wait, base::Duration max) {
  return std::clamp(wait, base::Duration::zero(), max);
}

std::string WholeSeconds(base::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Ends the poll's own context on every way out of the call.
struct CancelOnExit {
  base::CancelFunc& cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

base::Expected<report::AgentConfig> Client::AgentConfig(const base::Context& ctx, std::string_view version,
                                                        base::Duration wait) const {
  if (creds_.agent.empty()) return base::Fail(ErrNoAgentToken());
  wait = ClampWait(wait, kMaxAgentWait);
  std::string query =
      fmt::format("?version={}&wait={}", net::QueryEscape(version.empty() ? "0" : version), WholeSeconds(wait));
  return Poll(ctx, "/v1/agent/config" + query, creds_.agent, wait);
}

base::Expected<report::AgentConfig> Client::FleetConfig(const base::Context& ctx, std::string_view version,
                                                        base::Duration wait) const {
  if (creds_.fleet.empty()) return base::Fail(ErrNoFleetToken());
  wait = ClampWait(wait, kMaxFleetWait);
  std::vector<std::pair<std::string, std::string>> fields;
  if (!version.empty()) fields.emplace_back("version", std::string(version));
  if (wait > base::Duration::zero()) fields.emplace_back("wait", WholeSeconds(wait));
  std::string path = "/v1/fleet/config";
  if (!fields.empty()) path += "?" + net::EncodeForm(std::move(fields));
  return Poll(ctx, std::move(path), creds_.fleet, wait);
}

base::Expected<report::AgentConfig> Client::Poll(const base::Context& ctx, std::string path_and_query,
                                                 std::string_view credential, base::Duration wait) const {
  auto [poll_ctx, cancel] = base::WithTimeout(ctx, wait + kPollMargin, *clock_);
  CancelOnExit cancel_on_exit{cancel};

  auto url = RequestURL(path_and_query);
  if (!url) return base::Fail(url.error());
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.headers = {{"Authorization", fmt::format("Bearer {}", credential)}};
  request.timeout = base::Duration::zero();
  request.max_body_bytes = kMaxConfigAnswerBytes;
  // Only the caller's cancellation ends a poll for good; its deadline and
  // the poll's own one mean a zarn too slow to answer, worth asking again.
  auto lost = [&](const base::Error& failure) {
    base::Error ended = poll_ctx.Err();
    if (ended && base::Is(ended, base::ErrCanceled())) return MakeCancelledError(ended);
    return MakeRetryableError(RetryableError{.status_code = 0, .body = ScrubUserInfo(failure.Text(), base_url_)});
  };
  auto answer = handshake_->RoundTrip(poll_ctx, std::move(request));
  if (!answer) {
    if (base::Error held = HeldError(answer.error())) return base::Fail(held);
    return base::Fail(lost(answer.error()));
  }

  if (answer->status == 200) {
    // A set cut short is no set: it is lost like an answer that never came.
    if (answer->body_error) return base::Fail(lost(answer->body_error));
    auto decoded = DecodeAgentConfig(answer->body);
    if (!decoded) return base::Fail(base::Errorf("config: malformed answer: {}", decoded.error()));
    return decoded;
  }
  // Only a set is worth 32 MiB; any other answer is shown as far as the
  // other routes read theirs.
  if (answer->body.size() > kMaxAnswerBytes) answer->body.resize(kMaxAnswerBytes);
  if (base::Error err = RetryableOrOutdated(*answer)) return base::Fail(err);
  if (answer->status == 401) return base::Fail(fmt::format("config: token rejected ({})", answer->status));
  return base::Fail(fmt::format("config: status {}: {}", answer->status, base::TrimSpace(answer->body)));
}

}  // namespace rarada::report
