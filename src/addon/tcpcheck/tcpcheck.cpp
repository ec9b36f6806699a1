#include "addon/tcpcheck/tcpcheck.h"

#include "guard/blocked.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "addon/schema.h"
#include "param/declared.h"
#include "base/context.h"
#include "net/op_error.h"

namespace rarada::addon::tcpcheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// A connect cut short by the run's end reads as a time-out, whatever the
// dialler said; every other failure is a refusal.
std::string ConnectFailure(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done() || net::IsTimeout(err)) return "connection timed out";
  return "connection refused";
}

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "address",
       .summary = "host:port to connect to",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kHostPort},
      {.name = "max_connect",
       .summary = "connect time above which the check is degraded",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto address = param::RequiredHostPort(params, "address", "want host:port");
  if (!address) return base::Fail(address.error());
  cfg.host = std::move(address->host);
  cfg.port = std::move(address->port);
  cfg.literal_address = LiteralDialAddress(cfg.host, cfg.port);

  auto max_connect = param::Duration(params, "max_connect");
  if (max_connect.err) return base::Fail(max_connect.err);
  if (max_connect.present && max_connect.value < base::Duration::zero()) {
    return base::Fail("param max_connect: negative");
  }
  cfg.max_connect = max_connect.value;

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

Addon::Addon() : clock_(&base::SystemClock()) {}
Addon::Addon(base::Clock& clock) : clock_(&clock) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "TCP connect, with resolution and connect timed separately";
  d.params = ParamSchema().params();
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& cfg) {
  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  result.started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();
  result.labels["port"] = cfg.port;

  auto network = NetworkOf(target);
  DialTarget dial = cfg.literal_address.empty() ? ResolveForDial(ctx, *network, cfg.host, cfg.port, *clock_)
                                                 : DialTarget{.address = cfg.literal_address, .lookup_time = std::nullopt, .err = {}};
  if (dial.lookup_time) result.metrics["dns_ms"] = metric::Millis(*dial.lookup_time);
  if (!dial.err.empty()) {
    if (base::Is(dial.err, guard::ErrBlocked())) return base::Fail(dial.err);
    result.status = Status::kDown;
    result.detail = "host could not be resolved";
    result.err = dial.err;
    result.duration = clock_->MonoNow() - start;
    return result;
  }

  const base::MonoTime connect_start = clock_->MonoNow();
  auto conn = network->DialContext(ctx, "tcp", dial.address);
  if (!conn && base::Is(conn.error(), guard::ErrBlocked())) return base::Fail(conn.error());
  const base::MonoTime connected = clock_->MonoNow();
  const base::Duration connect_time = connected - connect_start;
  result.metrics["connect_ms"] = metric::Millis(connect_time);
  result.duration = connected - start;
  result.metrics["total_ms"] = metric::Millis(result.duration);

  if (!conn) {
    result.status = Status::kDown;
    result.detail = ConnectFailure(ctx, conn.error());
    result.err = conn.error();
    return result;
  }
  (void)(*conn)->Close();
  if (cfg.max_connect > base::Duration::zero() && connect_time > cfg.max_connect) {
    result.status = Status::kDegraded;
    result.detail = "connected in " + metric::Human(connect_time) + ", budget " + base::FormatDuration(cfg.max_connect);
  } else {
    result.status = Status::kUp;
    result.detail = "connected in " + metric::Human(connect_time);
  }
  return result;
}

}  // namespace rarada::addon::tcpcheck
