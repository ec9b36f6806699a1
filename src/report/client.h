// The agent's only connection to the zarn: the base URL and credentials,
// every request through one version handshake over one reused transport,
// and every answer turned into success, a retryable failure, an outdated
// refusal, a cancellation by the caller or a rejection (client_errors.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/value.h"
#include "net/http.h"
#include "report/ack.h"
#include "report/config_answer.h"
#include "report/credentials.h"
#include "report/event.h"
#include "report/heartbeat_body.h"

namespace rarada::report {

class Handshake;

// The bound of one event or heartbeat exchange (connect, answer, body).
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(15);
// The part of an event or heartbeat answer's body that is read.
inline constexpr std::size_t kMaxAnswerBytes = 8192;
// The part of a configuration answer that is read: a whole assignment set.
inline constexpr std::size_t kMaxConfigAnswerBytes = 32u << 20;
// The longest wait an agent's and a fleet box's poll asks the zarn for.
inline constexpr base::Duration kMaxAgentWait = std::chrono::seconds(60);
inline constexpr base::Duration kMaxFleetWait = std::chrono::seconds(30);
// How long a poll may take beyond the wait it asked for.
inline constexpr base::Duration kPollMargin = std::chrono::seconds(15);

// What a caller of NewClient may give in place of the defaults.
struct HttpClient {
  std::shared_ptr<net::HttpTransport> transport{};  // none: the default transport
  base::Duration timeout = kRequestTimeout;         // per event or heartbeat; 0: the caller's context only
  base::Clock* clock = nullptr;                     // none: the system clock; must outlive the client
};

// Made once and only read afterwards, so every task may call it at once;
// copies share the transport and the handshake.
class Client {
 public:
  // The handshake's logger; until it is set, lines go to standard error.
  void SetLogger(base::Logger log);

  // Posts one event to its route: "/v1/fleet/results" (fleet credential) or
  // "/v1/agent/results" (agent credential) when it carries an assignment
  // id, "/v1/ingest" (ingest credential) otherwise. Success is a 202 only.
  base::Expected<Ack> Send(const base::Context& ctx, const Event& event) const;

  // Posts the heartbeat event with the addon names to "/v1/agent/heartbeat";
  // any 2xx succeeds, a 404 gives ErrNoHeartbeatRoute.
  base::Expected<void> AgentHeartbeat(const base::Context& ctx, const Event& event,
                                      const std::vector<std::string>& addons) const;

  // Posts the fleet box's heartbeat to "/v1/fleet/heartbeat"; any 2xx
  // succeeds.
  base::Expected<void> FleetHeartbeat(const base::Context& ctx, std::int64_t observed_slots,
                                      std::string_view set_version, const std::optional<FleetStats>& stats) const;

  // The agent's long poll of "/v1/agent/config" (agent credential), asking
  // with `version` ("0" when empty) and `wait` cut to 0..60 seconds, bounded
  // by the wait plus 15 seconds. Success is a 200 only. A failure without
  // an answer is the held OutdatedError, a CancelledError when `ctx` was
  // cancelled, and otherwise a RetryableError with status 0 (the poll's
  // own deadline and the caller's deadline included).
  base::Expected<report::AgentConfig> AgentConfig(const base::Context& ctx, std::string_view version,
                                                  base::Duration wait) const;
  // The fleet box's poll of "/v1/fleet/config" (fleet credential), as
  // AgentConfig but with the wait cut to 0..30 seconds, and "version" and
  // "wait" in the query only when not empty and above 0.
  base::Expected<report::AgentConfig> FleetConfig(const base::Context& ctx, std::string_view version,
                                                  base::Duration wait) const;

  // Posts `size` bytes read from `body` to "/v1/fleet/artifacts/<id>"
  // (fleet credential), declared as the content length, within `ctx`
  // alone. Any 2xx succeeds; a 404 is ErrUploadNotPending(). An id that is
  // not ValidUploadID is refused before anything is read or sent.
  base::Expected<void> UploadArtifact(const base::Context& ctx, std::string_view upload_id,
                                      upload::BodyReader& body, std::int64_t size) const;
  // Tells the zarn this box does not have the artifact: an empty post to
  // the same route with "?missing=1".
  base::Expected<void> ArtifactMissing(const base::Context& ctx, std::string_view upload_id) const;

 private:
  friend base::Expected<Client> NewClient(std::string_view base_url, Credentials creds,
                                          std::optional<HttpClient> http);
  Client() = default;

  // One exchange through the handshake; a failure is already classed
  // (held OutdatedError, CancelledError or RetryableError with status 0).
  base::Expected<net::HttpResponse> Post(const base::Context& ctx, std::string_view path,
                                         std::string_view credential, std::string body,
                                         std::string_view content_type) const;
  // "build request: %w" when no request can go to the base URL and `path_and_query`.
  base::Expected<std::string> RequestURL(std::string_view path_and_query) const;
  base::Error NoAnswer(const base::Context& ctx, const base::Error& failure) const;
  // The error of a 426, 429 or 5xx answer; empty for any other status.
  base::Error RetryableOrOutdated(const net::HttpResponse& answer) const;
  // One configuration poll: GET `path_and_query` within `wait` plus the
  // margin, its failures classed as the polls class them.
  base::Expected<report::AgentConfig> Poll(const base::Context& ctx, std::string path_and_query,
                                           std::string_view credential, base::Duration wait) const;
  // An upload of `size` bytes from `body`, or the missing report when
  // `body` is null.
  base::Expected<void> PostArtifact(const base::Context& ctx, std::string_view upload_id, net::BodySource* body,
                                    std::int64_t size) const;

  // The URL of a fixed route (an event's or a heartbeat's), else none.
  const base::Expected<std::string>* FixedURL(std::string_view path) const;

  struct FixedRoute {
    std::string_view path;
    base::Expected<std::string> url;
  };

  std::string base_url_;
  // Built once: every event and heartbeat goes to one of these.
  std::vector<FixedRoute> fixed_routes_;
  Credentials creds_;
  std::shared_ptr<Handshake> handshake_;
  base::Duration timeout_{0};
  base::Clock* clock_ = nullptr;
};

// The checks NewClient makes of the zarn's URL: not empty, http:// or
// https://, and one a request can be made of (it parses, has a host and a
// port in range), else "build request: %w" with the parse error.
base::Expected<void> CheckZarnURL(std::string_view base_url);

// Checks the URL (trimmed, trailing "/" cut; CheckZarnURL) and the
// credentials (at least one; a fleet credential alone; each of its kind's
// form), in that order, and builds the client. `http` none: the default
// transport, a 15-second bound and the system clock.
base::Expected<Client> NewClient(std::string_view base_url, Credentials creds,
                                 std::optional<HttpClient> http = std::nullopt);

// NewClient with the ingest credential alone: the check command's sender.
base::Expected<Client> New(std::string_view base_url, std::string ingest);

}  // namespace rarada::report
