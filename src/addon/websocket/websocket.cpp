#include "addon/websocket/websocket.h"

#include <fmt/format.h>

#include <chrono>

#include "metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
#include "addon/run_result.h"
#include "addon/stream_open.h"
#include "addon/websocket/frame.h"
#include "addon/websocket/handshake.h"
#include "base/context.h"
#include "base/text.h"
#include "net/buffered_reader.h"
#include "net/tls_conn.h"

namespace rarada::addon::websocket {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr std::size_t kReadBuffer = 4096;

}  // namespace

Addon::Addon() : clock_(&base::SystemClock()) {}
Addon::Addon(base::Clock& clock, std::shared_ptr<const net::CertPool> root_cas)
    : clock_(&clock), root_cas_(std::move(root_cas)) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "WebSocket upgrade, with an optional message sent and its reply checked";
  d.params = ParamSchema().params();
  return d;
}

base::Expected<Settings> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Settings& settings) {
  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  RunResult run(*clock_, result);
  std::optional<net::TlsConfig> tls;
  if (settings.tls) {
    tls = net::TlsConfig{
        .server_name = settings.host, .roots = root_cas_, .min_version = net::kTls12, .next_protos = {"http/1.1"}};
  }
  auto opened = OpenStream(ctx, *NetworkOf(target), settings.host, settings.port, *clock_, std::move(tls));
  if (!opened) return base::Fail(opened.error());
  const OpenedStream& conn = **opened;
  run.Metric("dns_ms", conn.times.lookup);
  run.Metric("connect_ms", conn.times.connect);
  if (conn.stream() == nullptr) return run.Finish(Status::kDown, conn.failure, conn.err);
  net::Stream* stream = conn.stream();

  // The handshake's time takes in the TLS handshake's.
  const base::MonoTime upgrade_start = run.Now();
  BudgetReader budget(ctx, *stream, kUpgradeBudget);
  net::BufferedReader reader([&budget](std::span<char> buf) { return budget.Read(buf); }, kReadBuffer);
  UpgradeOutcome upgraded = Upgrade(ctx, *stream, reader, settings);
  const base::Duration handshake_time =
      conn.times.tls.value_or(base::Duration::zero()) + (run.Now() - upgrade_start);
  run.Metric("handshake_ms", handshake_time);
  if (upgraded.status != 0 && upgraded.status != 101) result.labels["status_code"] = std::to_string(upgraded.status);
  if (upgraded.err) {
    return run.Finish(Status::kDown, ctx.Done() ? "upgrade timed out" : upgraded.err.Text(), upgraded.err);
  }
  budget.SetRemaining(-1);

  std::string outcome = "upgraded";
  base::Duration timing = handshake_time;
  if (settings.has_send || !settings.expect.empty()) {
    const base::MonoTime exchange_start = run.Now();
    auto reply = Exchange(ctx, *stream, reader, settings);
    timing = run.Now() - exchange_start;
    run.Metric("response_ms", timing);
    if (!reply) {
      return run.Finish(Status::kDown, ctx.Done() ? "no reply before the timeout" : reply.error().Text(),
                        reply.error());
    }
    if (reply->find(settings.expect) == std::string::npos) {
      return run.Finish(Status::kDown, "unexpected reply",
                        base::Error::New(fmt::format("reply does not contain {}", base::Quote(settings.expect))));
    }
    outcome = "replied";
  }

  // A courtesy to the server; the verdict does not depend on it.
  (void)WriteFrame(ctx, *stream, kOpClose, std::string_view("\x03\xE8", 2));
  if (settings.max_response > base::Duration::zero() && timing > settings.max_response) {
    return run.Finish(Status::kDegraded, fmt::format("{} in {}, budget {}", outcome, metric::Human(timing),
                                                     base::FormatDuration(settings.max_response)));
  }
  return run.Finish(Status::kUp, fmt::format("{} in {}", outcome, metric::Human(timing)));
}

}  // namespace rarada::addon::websocket
