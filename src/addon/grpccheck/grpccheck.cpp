#include "addon/grpccheck/grpccheck.h"

#include <fmt/format.h>

#include <chrono>

#include "addon/grpccheck/health_call.h"
#include "addon/grpccheck/libnghttp2_api.h"
#include "addon/grpccheck/settings.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "addon/run_result.h"
#include "addon/stream_open.h"
#include "base/context.h"
#include "net/tls_conn.h"

namespace rarada::addon::grpccheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

}  // namespace

Addon::Addon() : clock_(&base::SystemClock()) {}
Addon::Addon(base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas)
    : clock_(&clock), root_cas_(std::move(root_cas)) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "gRPC health check (grpc.health.v1), with connect, TLS and the call timed separately";
  d.params = ParamSchema().params();
  return d;
}

base::Expected<Settings> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Settings& settings) {
  if (auto h2 = LoadLibNghttp2(); !h2) return base::Fail(base::Wrap("grpccheck", h2.error()));

  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  RunResult run(*clock_, result);
  std::optional<net::TlsConfig> tls;
  if (settings.tls) {
    // Whatever protocol the server selects, the call speaks HTTP/2.
    tls = net::TlsConfig{.server_name = settings.server_name.empty() ? settings.host : settings.server_name,
                         .roots = root_cas_,
                         .min_version = net::kTls12,
                         .next_protos = {"h2"}};
  }
  auto opened = OpenStream(ctx, *NetworkOf(target), settings.host, settings.port, *clock_, std::move(tls));
  if (!opened) return base::Fail(opened.error());
  const OpenedStream& conn = **opened;
  run.Metric("dns_ms", conn.times.lookup);
  run.Metric("connect_ms", conn.times.connect);
  run.Metric("tls_ms", conn.times.tls);
  if (conn.stream() == nullptr) return run.Finish(Status::kDown, conn.failure, conn.err);

  const base::MonoTime rpc_start = run.Now();
  CallOutcome outcome = Call(ctx, *conn.stream(), settings);
  const base::Duration rpc_time = run.Now() - rpc_start;
  run.Metric("rpc_ms", rpc_time);
  if (!outcome.name.empty()) result.labels["serving_status"] = outcome.name;

  if (outcome.err) return run.Finish(Status::kDown, outcome.err.Text(), outcome.err);
  if (outcome.name != "serving") {
    std::string detail = "health status " + outcome.name;
    base::Error err = base::Error::New(detail);
    return run.Finish(Status::kDown, std::move(detail), std::move(err));
  }
  if (settings.max_rpc > base::Duration::zero() && rpc_time > settings.max_rpc) {
    return run.Finish(Status::kDegraded, fmt::format("serving, answered in {}, budget {}", metric::Human(rpc_time),
                                                     base::FormatDuration(settings.max_rpc)));
  }
  return run.Finish(Status::kUp, fmt::format("serving, answered in {}", metric::Human(rpc_time)));
}

}  // namespace rarada::addon::grpccheck
