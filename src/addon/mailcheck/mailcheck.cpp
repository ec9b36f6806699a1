#include "addon/mailcheck/mailcheck.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "guard/blocked.h"
#include "addon/mailcheck/config.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "addon/tlscert/tlscert.h"
#include "base/context.h"
#include "base/text.h"
#include "net/host_port.h"
#include "net/ip.h"
#include "net/network.h"
#include "net/op_error.h"
#include "net/tls_conn.h"
#include "net/tls_verify.h"

namespace rarada::addon::mailcheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// The settings with the credentials they call for from the check's env.
base::Expected<Config> CheckedConfig(const Target& target) {
  auto cfg = ParseConfig(target.params);
  if (!cfg) return base::Fail(cfg.error());
  if (auto ok = ValidateCredentials(target.env, *cfg); !ok) return base::Fail(ok.error());
  return cfg;
}

std::string IoFailure(const base::Context& ctx, const base::Error& err, std::string_view fallback) {
  if (ctx.Done() || net::IsTimeout(err)) return "timed out";
  return std::string(fallback);
}

// One check run: the result under construction and what the verdict needs.
class Run {
 public:
  Run(Protocol protocol, base::Clock& clock, const std::shared_ptr<const net::CertPool>& roots, const Config& cfg,
      std::string_view password, const base::Context& ctx, Result& result)
      : protocol_(protocol), clock_(clock), roots_(roots), cfg_(cfg), password_(password), ctx_(ctx),
        result_(result) {}

  // Only the egress guard's refusal comes back as an error; everything
  // else the server or the network does is in the result.
  base::Error Execute(net::Network& network) {
    std::string dial_address = net::JoinHostPort(cfg_.host, cfg_.port);
    if (!net::IsIpLiteral(cfg_.host)) {
      const base::MonoTime lookup_start = clock_.MonoNow();
      auto answer = network.LookupIPAddr(ctx_, cfg_.host);
      Metric("dns_ms", clock_.MonoNow() - lookup_start);
      if (!answer) {
        if (base::Is(answer.error(), guard::ErrBlocked())) return answer.error();
        Down("host could not be resolved", answer.error());
        return {};
      }
      if (!answer->empty()) dial_address = net::JoinHostPort(answer->front().String(), cfg_.port);
    }

    const base::MonoTime connect_start = clock_.MonoNow();
    auto conn = network.DialContext(ctx_, "tcp", dial_address);
    if (!conn && base::Is(conn.error(), guard::ErrBlocked())) return conn.error();
    Metric("connect_ms", clock_.MonoNow() - connect_start);
    if (!conn) {
      Down(IoFailure(ctx_, conn.error(), "connection refused"), conn.error());
      return {};
    }

    // Every read and write of the session also ends with the run's
    // context, so its deadline bounds each step.
    Session session(ctx_, std::move(*conn));
    if (auto talked = Dialogue(session); !talked) {
      if (const Failure* failure = AsFailure(talked.error())) {
        Down(failure->detail, failure->err);
      } else {
        Down(IoFailure(ctx_, talked.error(), "connection closed by the server"), talked.error());
      }
      return {};
    }
    Verdict();
    return {};
  }

 private:
  base::Expected<void> Dialogue(Session& session) {
    if (cfg_.tls_mode == kTlsImplicit) {
      if (auto done = Handshake(session); !done) return done;
    }
    const base::MonoTime greet_start = clock_.MonoNow();
    auto greeting = session.Greet(protocol_);
    if (!greeting) return base::Fail(greeting.error());
    Metric("banner_ms", clock_.MonoNow() - greet_start);
    if (!cfg_.expect_banner.empty() && greeting->find(cfg_.expect_banner) == std::string::npos) {
      return base::Fail(MakeFailure("greeting does not contain the expected text",
                                    base::Error::New("greeting " + base::Quote(Truncate(*greeting)))));
    }
    if (cfg_.tls_mode == kTlsStartTls) {
      if (auto started = session.StartTls(protocol_); !started) return started;
      if (auto done = Handshake(session); !done) return done;
    }
    if (!cfg_.username.empty()) {
      // The settings already refuse a login without TLS; this keeps the
      // password off a clear-text connection whatever led here.
      if (!session.TlsState()) {
        return base::Fail(MakeFailure("refusing to send credentials without TLS",
                                      base::Error::New("the connection is not encrypted")));
      }
      const base::MonoTime auth_start = clock_.MonoNow();
      if (auto in = session.Login(protocol_, cfg_.username, password_); !in) return in;
      Metric("auth_ms", clock_.MonoNow() - auth_start);
    }
    session.Quit(protocol_);
    return {};
  }

  base::Expected<void> Handshake(Session& session) {
    const base::MonoTime start = clock_.MonoNow();
    // The library only reads the chain: the verification below runs at the
    // clock's time and words each kind of fault.
    auto tls = net::TlsConn::Client(session.ReleaseConn(), {.server_name = cfg_.server_name,
                                                            .insecure_skip_verify = true,
                                                            .min_version = net::kTls12});
    if (!tls) return base::Fail(MakeFailure(IoFailure(ctx_, tls.error(), "TLS handshake failed"), tls.error()));
    if (auto done = (*tls)->Handshake(ctx_); !done) {
      return base::Fail(MakeFailure(IoFailure(ctx_, done.error(), "TLS handshake failed"), done.error()));
    }
    Metric("tls_ms", clock_.MonoNow() - start);
    session.Upgrade(std::move(*tls));
    const net::ConnectionState& state = *session.TlsState();
    result_.labels["tls_version"] = TlsVersionText(state.version);

    if (state.peer_certificates.empty()) {
      return base::Fail(MakeFailure("server presented no certificate", base::Error::New("no peer certificate")));
    }
    const net::Certificate& leaf = state.peer_certificates.front();
    const base::WallTime now = clock_.Now();
    cert_seen_ = true;
    left_ = leaf.NotAfter() - now;
    result_.metrics["days_until_expiry"] = std::chrono::duration<double, std::ratio<86400>>(left_).count();
    net::VerifyOptions options{.dns_name = cfg_.server_name,
                               .intermediates = std::vector<net::Certificate>(state.peer_certificates.begin() + 1,
                                                                              state.peer_certificates.end()),
                               .roots = roots_,
                               .current_time = now};
    if (auto verified = net::Verify(leaf, options); !verified) {
      return base::Fail(MakeFailure(tlscert::VerifyFailureText(verified.error()), verified.error()));
    }
    if (left_ <= base::Duration::zero()) {
      return base::Fail(MakeFailure(fmt::format("certificate expired {} ago", tlscert::HumanDays(-left_)),
                                    base::Error::New("certificate expired")));
    }
    return {};
  }

  void Verdict() {
    std::vector<std::string> parts;
    if (cfg_.tls_mode == kTlsNone) {
      parts.emplace_back("greeting ok");
    } else {
      parts.emplace_back(cfg_.tls_mode == kTlsStartTls ? "STARTTLS ok" : "TLS ok");
    }
    if (!cfg_.username.empty()) parts.emplace_back("logged in");
    if (cert_seen_) {
      if (cfg_.warn_before > base::Duration::zero() && left_ <= cfg_.warn_before) {
        result_.status = Status::kDegraded;
        result_.detail = base::Join(parts, ", ") + "; certificate expires in " + tlscert::HumanDays(left_);
        return;
      }
      parts.push_back("certificate valid for " + tlscert::HumanDays(left_));
    }
    result_.status = Status::kUp;
    result_.detail = base::Join(parts, ", ");
  }

  void Metric(const std::string& name, base::Duration d) { result_.metrics[name] = metric::Millis(d); }
  void Down(std::string detail, base::Error err) {
    result_.status = Status::kDown;
    result_.detail = std::move(detail);
    result_.err = std::move(err);
  }

  Protocol protocol_;
  base::Clock& clock_;
  const std::shared_ptr<const net::CertPool>& roots_;
  const Config& cfg_;
  std::string_view password_;
  const base::Context& ctx_;
  Result& result_;
  bool cert_seen_ = false;
  base::Duration left_{0};
};

}  // namespace

std::string TlsVersionText(std::uint16_t version) {
  if (version == net::kTls12) return "1.2";
  if (version == net::kTls13) return "1.3";
  return "other";
}

Addon::Addon(Protocol protocol) : protocol_(protocol), clock_(&base::SystemClock()) {}
Addon::Addon(Protocol protocol, base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas)
    : protocol_(protocol), clock_(&clock), root_cas_(std::move(root_cas)) {}

std::shared_ptr<Addon> NewSmtp() { return std::make_shared<Addon>(Protocol::kSmtp); }
std::shared_ptr<Addon> NewImap() { return std::make_shared<Addon>(Protocol::kImap); }
std::shared_ptr<Addon> NewPop() { return std::make_shared<Addon>(Protocol::kPop3); }

std::string Addon::Name() const {
  if (protocol_ == Protocol::kImap) return "imapcheck";
  if (protocol_ == Protocol::kPop3) return "popcheck";
  return "smtpcheck";
}

Descriptor Addon::Describe() const {
  std::string_view name = "SMTP";
  std::string_view command = "STARTTLS";
  if (protocol_ == Protocol::kImap) name = "IMAP";
  if (protocol_ == Protocol::kPop3) {
    name = "POP3";
    command = "STLS";
  }
  Descriptor d;
  d.summary = fmt::format("{} greeting, {} and certificate, with optional login", name, command);
  d.params = ParamSchema().params();
  d.agent_only = true;
  d.takes_env = true;
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return CheckedConfig(target);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& settings) {
  const Config* cfg = &settings;

  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  Result result;
  result.started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();
  std::string_view password;
  if (auto it = target.env.Plain().find(std::string(kPasswordEnv)); it != target.env.Plain().end()) {
    password = it->second;
  }

  Run run(protocol_, *clock_, root_cas_, *cfg, password, run_context.ctx(), result);
  base::Error blocked = run.Execute(*NetworkOf(target));
  result.duration = clock_->MonoNow() - start;
  result.metrics["total_ms"] = metric::Millis(result.duration);
  if (blocked) return base::Fail(blocked);
  return result;
}

}  // namespace rarada::addon::mailcheck
