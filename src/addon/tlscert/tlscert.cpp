#include "addon/tlscert/tlscert.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "guard/blocked.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "addon/schema.h"
#include "param/declared.h"
#include "base/context.h"
#include "base/strconv.h"
#include "base/text.h"
#include "net/host_port.h"
#include "net/tls_conn.h"
#include "net/tls_verify.h"

namespace rarada::addon::tlscert {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr base::Duration kDefaultWarnBefore = std::chrono::hours(504);
// Names come from whoever made the certificate: a label stays short.
constexpr std::size_t kMaxNameBytes = 64;

struct HandshakeOutcome {
  std::vector<net::Certificate> chain;
  base::Error verify_error;     // the chain was read by the second pass
  base::Error handshake_error;  // no chain
};

struct Dialer {
  const base::Context& ctx;
  net::Network& network;
  base::Clock& clock;
  const std::shared_ptr<const net::CertPool>& root_cas;
  const Config& cfg;

  base::Expected<std::unique_ptr<net::TlsConn>> Dial(bool skip_verify) const {
    auto conn = network.DialContext(ctx, "tcp", net::JoinHostPort(cfg.host, cfg.port));
    if (!conn) return base::Fail(conn.error());
    net::TlsConfig tls{.server_name = cfg.server_name,
                       .roots = root_cas,
                       .insecure_skip_verify = skip_verify,
                       .min_version = net::kTls12,
                       .time = [&clock = clock] { return clock.Now(); }};
    auto client = net::TlsConn::Client(std::move(*conn), std::move(tls));
    if (!client) return base::Fail(client.error());
    if (auto done = (*client)->Handshake(ctx); !done) {
      (void)(*client)->Close();
      return base::Fail(done.error());
    }
    return client;
  }

  HandshakeOutcome Handshake() const {
    HandshakeOutcome out;
    auto verified = Dial(false);
    if (verified) {
      out.chain = (*verified)->State().peer_certificates;
      (void)(*verified)->Close();
      if (out.chain.empty()) out.handshake_error = base::Error::New("tls: server sent no certificate");
      return out;
    }
    if (net::AsVerifyError(verified.error()) == nullptr) {
      out.handshake_error = verified.error();
      return out;
    }
    auto unverified = Dial(true);
    if (unverified) {
      out.chain = (*unverified)->State().peer_certificates;
      (void)(*unverified)->Close();
    }
    if (out.chain.empty()) {
      out.handshake_error = verified.error();
    } else {
      out.verify_error = verified.error();
    }
    return out;
  }
};

std::string HandshakeFailure(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return "handshake timed out";
  if (err.Text().find("no such host") != std::string::npos) return "host could not be resolved";
  if (err.Text().find("connection refused") != std::string::npos) return "connection refused";
  return "TLS handshake failed";
}

std::string Label(const std::string& name) { return std::string(base::CutAtRuneBoundary(name, kMaxNameBytes)); }

}  // namespace

std::string HumanDays(base::Duration d) {
  auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (hours >= 24) return fmt::format("{}d", hours / 24);
  return fmt::format("{}h", hours);
}

std::string VerifyFailureText(const base::Error& err) {
  const net::VerifyError* verify = net::AsVerifyError(err);
  if (verify == nullptr) return "certificate could not be verified";
  switch (verify->kind) {
    case net::VerifyFailure::kHostnameMismatch:
      return "certificate is not valid for this hostname";
    case net::VerifyFailure::kUnknownIssuer:
      return "certificate issuer is not trusted";
    case net::VerifyFailure::kOutsideValidity:
      return "certificate has expired";
    case net::VerifyFailure::kOther:
      break;
  }
  return "certificate could not be verified";
}

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "address",
       .summary = "host:port to inspect (port defaults to 443)",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "server_name",
       .summary = "SNI name, when it differs from the host",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "warn_before",
       .summary = "time left at which the check turns degraded",
       .required = false,
       .default_value = "504h (21 days)",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto address = param::String(params, "address");
  if (address.err) return base::Fail(address.err);
  if (address.value.empty()) return base::Fail("param address: required");
  if (auto split = net::SplitHostPort(address.value)) {
    cfg.host = std::move(split->host);
    cfg.port = std::move(split->port);
  } else {
    cfg.host = address.value;
    // "[2001:db8::1]" alone is an IPv6 host in its brackets, not a name.
    if (cfg.host.size() >= 2 && cfg.host.front() == '[' && cfg.host.back() == ']') {
      cfg.host = cfg.host.substr(1, cfg.host.size() - 2);
    }
    cfg.port = "443";
  }
  if (cfg.host.empty()) return base::Fail(fmt::format("param address: no host in {}", base::Quote(address.value)));
  auto port = base::ParseInt64(cfg.port);
  if (!port || *port < 1 || *port > 65535) {
    return base::Fail(fmt::format("param address: {} is not a port number", base::Quote(cfg.port)));
  }

  auto server_name = param::String(params, "server_name");
  if (server_name.err) return base::Fail(server_name.err);
  cfg.server_name = server_name.value.empty() ? cfg.host : server_name.value;

  auto warn_before = param::Duration(params, "warn_before");
  if (warn_before.err) return base::Fail(warn_before.err);
  if (warn_before.present && warn_before.value < base::Duration::zero()) {
    return base::Fail("param warn_before: negative");
  }
  cfg.warn_before = warn_before.present ? warn_before.value : kDefaultWarnBefore;

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

Addon::Addon() : clock_(&base::SystemClock()) {}
Addon::Addon(base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas)
    : clock_(&clock), root_cas_(std::move(root_cas)) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "TLS certificate expiry and chain validity";
  d.params = ParamSchema().params();
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& settings) {
  const Config* cfg = &settings;

  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  result.started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();

  auto network = NetworkOf(target);
  HandshakeOutcome outcome = Dialer{ctx, *network, *clock_, root_cas_, *cfg}.Handshake();
  result.duration = clock_->MonoNow() - start;
  result.metrics["handshake_ms"] = metric::Millis(result.duration);

  if (outcome.handshake_error) {
    if (base::Is(outcome.handshake_error, guard::ErrBlocked())) return base::Fail(outcome.handshake_error);
    result.status = Status::kDown;
    result.detail = HandshakeFailure(ctx, outcome.handshake_error);
    result.err = outcome.handshake_error;
    return result;
  }

  const net::Certificate& leaf = outcome.chain.front();
  result.metrics["chain_length"] = static_cast<double>(outcome.chain.size());
  result.labels["issuer"] = Label(leaf.IssuerCommonName());
  result.labels["subject"] = Label(leaf.SubjectCommonName());
  const base::Duration left = leaf.NotAfter() - clock_->Now();
  result.metrics["days_until_expiry"] = std::chrono::duration<double, std::ratio<86400>>(left).count();

  if (outcome.verify_error) {
    result.status = Status::kDown;
    result.detail = VerifyFailureText(outcome.verify_error);
    result.err = outcome.verify_error;
  } else if (left <= base::Duration::zero()) {
    result.status = Status::kDown;
    result.detail = fmt::format("certificate expired {} ago", HumanDays(-left));
    result.err = base::Error::New("certificate expired");
  } else if (cfg->warn_before > base::Duration::zero() && left <= cfg->warn_before) {
    result.status = Status::kDegraded;
    result.detail = fmt::format("certificate expires in {}", HumanDays(left));
  } else {
    result.status = Status::kUp;
    result.detail = fmt::format("certificate valid for {}", HumanDays(left));
  }
  return result;
}

}  // namespace rarada::addon::tlscert
