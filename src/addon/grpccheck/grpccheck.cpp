#include "addon/grpccheck/grpccheck.h"

#include <fmt/format.h>

#include <chrono>

#include "addon/grpccheck/health_call.h"
#include "addon/grpccheck/settings.h"
#include "addon/guard/blocked.h"
#include "addon/metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "base/context.h"
#include "net/tls_conn.h"

namespace rarada::addon::grpccheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// One run's result under construction: every way out carries the duration
// and total_ms.
class Run {
 public:
  Run(base::Clock& clock, Result& result) : clock_(clock), result_(result), start_(clock.MonoNow()) {
    result_.started_at = clock.Now();
  }
  base::MonoTime Now() const { return clock_.MonoNow(); }
  void Metric(const std::string& name, base::Duration d) { result_.metrics[name] = metric::Millis(d); }
  Result& Finish(Status status, std::string detail, base::Error err = {}) {
    result_.status = status;
    result_.detail = std::move(detail);
    result_.err = std::move(err);
    result_.duration = clock_.MonoNow() - start_;
    result_.metrics["total_ms"] = metric::Millis(result_.duration);
    return result_;
  }

 private:
  base::Clock& clock_;
  Result& result_;
  base::MonoTime start_;
};

}  // namespace

Addon::Addon() : clock_(&base::SystemClock()) {}
Addon::Addon(base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas)
    : clock_(&clock), root_cas_(std::move(root_cas)) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "gRPC health check (grpc.health.v1), with connect, TLS and the call timed separately";
  d.params = {
      {.name = "address", .summary = "host:port of the gRPC server", .required = true, .default_value = ""},
      {.name = "service", .summary = "service name to ask about; empty asks about the whole server",
       .required = false, .default_value = ""},
      {.name = "tls", .summary = "connect over TLS", .required = false, .default_value = "true"},
      {.name = "server_name", .summary = "TLS server name, when it differs from the host", .required = false,
       .default_value = ""},
      {.name = "max_rpc", .summary = "call time above which the check is degraded", .required = false,
       .default_value = ""},
  };
  return d;
}

base::Expected<void> Addon::Validate(const Target& target) const {
  auto settings = ParseConfig(target.params);
  if (!settings) return base::Fail(settings.error());
  return {};
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target) {
  auto settings = ParseConfig(target.params);
  if (!settings) return base::Fail(settings.error());

  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  Run run(*clock_, result);
  auto network = NetworkOf(target);

  DialTarget dial = ResolveForDial(ctx, *network, settings->host, settings->port, *clock_);
  if (dial.lookup_time) run.Metric("dns_ms", *dial.lookup_time);
  if (!dial.err.empty()) {
    if (base::Is(dial.err, guard::ErrBlocked())) return base::Fail(dial.err);
    return run.Finish(Status::kDown, "host could not be resolved", dial.err);
  }

  const base::MonoTime connect_start = run.Now();
  auto conn = network->DialContext(ctx, "tcp", dial.address);
  if (!conn && base::Is(conn.error(), guard::ErrBlocked())) return base::Fail(conn.error());
  run.Metric("connect_ms", run.Now() - connect_start);
  if (!conn) return run.Finish(Status::kDown, StepFailure(ctx, "connection", conn.error()), conn.error());

  // Declared in this order so that every way out first unregisters the
  // after-function, then closes the connection.
  net::Conn* socket = conn->get();
  std::unique_ptr<net::Stream> stream = std::move(*conn);
  struct CloseOnExit {
    std::unique_ptr<net::Stream>& stream;
    ~CloseOnExit() {
      if (stream) (void)stream->Close();
    }
  } close_on_exit{stream};
  auto cut_socket = [socket] { socket->SetDeadline(std::chrono::steady_clock::now()); };
  base::AfterFuncHandle cut_on_end = ctx.AfterFunc(cut_socket);

  if (settings->tls) {
    const base::MonoTime tls_start = run.Now();
    // A failed wrapper takes the socket with it: the after-function must
    // not be able to reach it meanwhile.
    cut_on_end.Stop();
    auto tls = net::TlsConn::Client(
        std::move(stream),
        {.server_name = settings->server_name.empty() ? settings->host : settings->server_name,
         .roots = root_cas_,
         .min_version = net::kTls12,
         .next_protos = {"h2"}});
    if (!tls) {
      run.Metric("tls_ms", run.Now() - tls_start);
      return run.Finish(Status::kDown, StepFailure(ctx, "TLS handshake", tls.error()), tls.error());
    }
    auto* tls_conn = tls->get();
    stream = std::move(*tls);
    cut_on_end = ctx.AfterFunc(cut_socket);
    auto done = tls_conn->Handshake(ctx);
    run.Metric("tls_ms", run.Now() - tls_start);
    if (!done) return run.Finish(Status::kDown, StepFailure(ctx, "TLS handshake", done.error()), done.error());
    // Whatever protocol the server picked, the call speaks HTTP/2.
  }

  const base::MonoTime rpc_start = run.Now();
  CallOutcome outcome = Call(ctx, *stream, *settings);
  const base::Duration rpc_time = run.Now() - rpc_start;
  run.Metric("rpc_ms", rpc_time);
  if (!outcome.name.empty()) result.labels["serving_status"] = outcome.name;

  if (outcome.err) return run.Finish(Status::kDown, outcome.err.Text(), outcome.err);
  if (outcome.name != "serving") {
    std::string detail = "health status " + outcome.name;
    base::Error err = base::Error::New(detail);
    return run.Finish(Status::kDown, std::move(detail), std::move(err));
  }
  if (settings->max_rpc > base::Duration::zero() && rpc_time > settings->max_rpc) {
    return run.Finish(Status::kDegraded, fmt::format("serving, answered in {}, budget {}", metric::Human(rpc_time),
                                                     base::FormatDuration(settings->max_rpc)));
  }
  return run.Finish(Status::kUp, fmt::format("serving, answered in {}", metric::Human(rpc_time)));
}

}  // namespace rarada::addon::grpccheck
