#include "report/client.h"

#include <fmt/format.h>

#include "base/format.h"
#include "net/http_request_rules.h"
#include "net/url.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "report/client_errors.h"
#include "report/default_transport.h"
#include "report/handshake.h"
#include "report/outdated_error.h"
#include "report/redact_url.h"
#include "report/retry_after.h"
#include "report/version.h"

namespace rarada::report {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kIngestPath = "/v1/ingest";
constexpr std::string_view kAgentResultsPath = "/v1/agent/results";
constexpr std::string_view kFleetResultsPath = "/v1/fleet/results";
constexpr std::string_view kAgentHeartbeatPath = "/v1/agent/heartbeat";
constexpr std::string_view kFleetHeartbeatPath = "/v1/fleet/heartbeat";

struct Route {
  std::string_view name;
  std::string_view path;
  std::string_view credential;
  bool assigned = false;
};

base::Expected<Route> RouteOf(const Event& event, const Credentials& creds) {
  if (!event.assignment_id.empty()) {
    if (!creds.fleet.empty()) return Route{"fleet results", kFleetResultsPath, creds.fleet, true};
    if (!creds.agent.empty()) return Route{"results", kAgentResultsPath, creds.agent, true};
    return base::Fail(ErrNoAgentToken());
  }
  if (!creds.ingest.empty()) return Route{"ingest", kIngestPath, creds.ingest, false};
  return base::Fail(ErrNoIngestToken());
}

std::string_view Trimmed(const std::string& body) { return base::TrimSpace(body); }

base::Expected<void> CheckCredential(std::string_view credential, std::string_view prefix, std::string_view label) {
  if (credential.empty() || base::HasPrefix(credential, prefix)) return {};
  return base::Fail(fmt::format("{} token: want a {}\u2026 credential", label, prefix));
}

// The URL of a request to `path`, or why no request can be made of it: the
// prefix check alone lets a URL through that no request can go to.
base::Expected<std::string> BuildURL(std::string_view base_url, std::string_view path) {
  std::string url = std::string(base_url) + std::string(path);
  auto parsed = net::ParseUrl(url);
  if (!parsed) return base::Fail(base::Errorf("build request: {}", parsed.error()));
  if (parsed->Hostname().empty()) return base::Fail("build request: http: no Host in request URL");
  if (!net::RequestPort(parsed->Port(), 80)) {
    return base::Fail(fmt::format("build request: parse {}: invalid port {} after host",
                                  base::Quote(parsed->Redacted()), base::Quote(":" + parsed->Port())));
  }
  return url;
}

}  // namespace

base::Expected<void> CheckZarnURL(std::string_view base_url) {
  std::string url(base::TrimSpace(base_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return base::Fail("zarn url: required");
  if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
    return base::Fail(fmt::format("zarn url {}: want an http or https url", base::Quote(RedactURL(url))));
  }
  if (auto built = BuildURL(url, ""); !built) return base::Fail(built.error());
  return {};
}

base::Expected<Client> NewClient(std::string_view base_url, Credentials creds, std::optional<HttpClient> http) {
  if (auto ok = CheckZarnURL(base_url); !ok) return base::Fail(ok.error());
  std::string url(base::TrimSpace(base_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (creds.ingest.empty() && creds.agent.empty() && creds.fleet.empty()) {
    return base::Fail("ingest token, agent token or fleet token: one is required");
  }
  if (!creds.fleet.empty() && (!creds.ingest.empty() || !creds.agent.empty())) {
    return base::Fail("fleet token: a fleet box holds no other credential");
  }
  if (auto ok = CheckCredential(creds.ingest, kIngestPrefix, "ingest"); !ok) return base::Fail(ok.error());
  if (auto ok = CheckCredential(creds.agent, kAgentPrefix, "agent"); !ok) return base::Fail(ok.error());
  if (auto ok = CheckCredential(creds.fleet, kFleetPrefix, "fleet"); !ok) return base::Fail(ok.error());

  HttpClient given = http.value_or(HttpClient{});
  std::shared_ptr<net::HttpTransport> transport = given.transport;
  if (!transport) {
    auto made = DefaultTransport();
    if (!made) return base::Fail(made.error());
    transport = std::move(*made);
  }
  base::Clock* clock = given.clock != nullptr ? given.clock : &base::SystemClock();

  Client client;
  for (std::string_view path :
       {kIngestPath, kAgentResultsPath, kFleetResultsPath, kAgentHeartbeatPath, kFleetHeartbeatPath}) {
    client.fixed_routes_.push_back({path, BuildURL(url, path)});
  }
  client.base_url_ = std::move(url);
  client.creds_ = std::move(creds);
  client.handshake_ = std::make_shared<Handshake>(std::move(transport), *clock);
  client.timeout_ = given.timeout;
  client.clock_ = clock;
  return client;
}

base::Expected<Client> New(std::string_view base_url, std::string ingest) {
  return NewClient(base_url, Credentials{.ingest = std::move(ingest)});
}

void Client::SetLogger(base::Logger log) { handshake_->SetLogger(std::move(log)); }

base::Expected<std::string> Client::RequestURL(std::string_view path_and_query) const {
  return BuildURL(base_url_, path_and_query);
}

const base::Expected<std::string>* Client::FixedURL(std::string_view path) const {
  for (const FixedRoute& route : fixed_routes_) {
    if (route.path == path) return &route.url;
  }
  return nullptr;
}

base::Expected<net::HttpResponse> Client::Post(const base::Context& ctx, std::string_view path,
                                               std::string_view credential, std::string body,
                                               std::string_view content_type) const {
  const base::Expected<std::string>* fixed = FixedURL(path);
  base::Expected<std::string> url = fixed != nullptr ? *fixed : RequestURL(path);
  if (!url) return base::Fail(url.error());
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  // Built in place, with room for the handshake's User-Agent: every event
  // and heartbeat is such a request.
  std::string authorization;
  authorization.reserve(7 + credential.size());
  authorization.append("Bearer ").append(credential);
  request.headers.reserve(3);
  request.headers.emplace_back("Authorization", std::move(authorization));
  request.headers.emplace_back("Content-Type", std::string(content_type));
  request.body = std::move(body);
  request.timeout = timeout_;
  request.max_body_bytes = kMaxAnswerBytes;
  auto answer = handshake_->RoundTrip(ctx, std::move(request));
  if (!answer) return base::Fail(NoAnswer(ctx, answer.error()));
  if (answer->body.size() > kMaxAnswerBytes) answer->body.resize(kMaxAnswerBytes);
  return answer;
}

base::Error Client::NoAnswer(const base::Context& ctx, const base::Error& failure) const {
  if (base::Error held = HeldError(failure)) return held;
  if (ctx.Done()) return MakeCancelledError(ctx.Err());
  return MakeRetryableError(RetryableError{.status_code = 0, .body = ScrubUserInfo(failure.Text(), base_url_)});
}

base::Error Client::RetryableOrOutdated(const net::HttpResponse& answer) const {
  if (answer.status == 426) return MakeOutdatedError(OutdatedErrorOf(answer.headers, answer.body));
  if (answer.status == 429 || answer.status >= 500) {
    return MakeRetryableError(RetryableError{
        .status_code = answer.status,
        .retry_after = ParseRetryAfter(answer.Header("Retry-After").value_or(""), clock_->Now()),
        .body = answer.body,
    });
  }
  return {};
}

base::Expected<Ack> Client::Send(const base::Context& ctx, const Event& event) const {
  if (auto valid = Validate(event); !valid) return base::Fail(valid.error());
  auto route = RouteOf(event, creds_);
  if (!route) return base::Fail(route.error());
  auto body = Encode(event);
  if (!body) return base::Fail(body.error());
  auto answer = Post(ctx, route->path, route->credential, std::move(*body), kJson);
  if (!answer) return base::Fail(answer.error());

  if (answer->status == 202) return DecodeAck(answer->body);
  if (base::Error err = RetryableOrOutdated(*answer)) return base::Fail(err);
  if (answer->status < 400) {
    // A redirect (never followed) or another success is not the zarn's
    // verdict: a proxy or a portal in front of it answered. Dropping the
    // event would lose it, so it is tried again like an outage.
    return base::Fail(MakeRetryableError(RetryableError{.status_code = answer->status, .body = answer->body}));
  }
  if (answer->status == 401) return base::Fail(fmt::format("{}: token rejected ({})", route->name, answer->status));
  if (answer->status == 404 && route->assigned) {
    return base::Fail(fmt::format("{}: unknown assignment ({})", route->name, answer->status));
  }
  return base::Fail(MakeRejectedError(
      RejectedError{.route = std::string(route->name), .status_code = answer->status, .body = std::string(Trimmed(answer->body))}));
}

base::Expected<void> Client::AgentHeartbeat(const base::Context& ctx, const Event& event,
                                            const std::vector<std::string>& addons) const {
  if (creds_.agent.empty()) return base::Fail(ErrNoAgentToken());
  if (auto valid = Validate(event); !valid) return base::Fail(valid.error());
  auto body = EncodeAgentHeartbeat(event, addons);
  if (!body) return base::Fail(body.error());
  auto answer = Post(ctx, kAgentHeartbeatPath, creds_.agent, std::move(*body), kJson);
  if (!answer) return base::Fail(answer.error());

  if (answer->status >= 200 && answer->status < 300) return {};
  if (answer->status == 404) return base::Fail(ErrNoHeartbeatRoute());
  if (base::Error err = RetryableOrOutdated(*answer)) return base::Fail(err);
  return base::Fail(fmt::format("agent heartbeat: status {}: {}", answer->status, Trimmed(answer->body)));
}

base::Expected<void> Client::FleetHeartbeat(const base::Context& ctx, std::int64_t observed_slots,
                                            std::string_view set_version,
                                            const std::optional<FleetStats>& stats) const {
  if (creds_.fleet.empty()) return base::Fail(ErrNoFleetToken());
  auto body = EncodeFleetHeartbeat(observed_slots, set_version, AgentVersion(), HexCommit(buildinfo::Commit()), stats);
  if (!body) return base::Fail(body.error());
  auto answer = Post(ctx, kFleetHeartbeatPath, creds_.fleet, std::move(*body), kJson);
  if (!answer) return base::Fail(answer.error());

  if (answer->status >= 200 && answer->status < 300) return {};
  if (base::Error err = RetryableOrOutdated(*answer)) return base::Fail(err);
  return base::Fail(fmt::format("fleet heartbeat: status {}: {}", answer->status, Trimmed(answer->body)));
}

}  // namespace rarada::report
