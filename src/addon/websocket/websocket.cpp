#include "addon/websocket/websocket.h"

#include <fmt/format.h>

#include <chrono>

#include "addon/guard/blocked.h"
#include "addon/metric/metric.h"
#include "addon/network.h"
#include "addon/run_context.h"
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

// One run's result under construction: every way out carries the duration
// and total_ms.
class Run {
 public:
  Run(base::Clock& clock, Result& result) : clock_(clock), result_(result), start_(clock.MonoNow()) {
    result_.started_at = clock.Now();
  }
  base::MonoTime Now() const { return clock_.MonoNow(); }
  void Metric(const std::string& name, base::Duration d) { result_.metrics[name] = metric::Millis(d); }
  Result& Down(std::string detail, base::Error err) {
    result_.status = Status::kDown;
    result_.detail = std::move(detail);
    result_.err = std::move(err);
    return Finish();
  }
  Result& Finish() {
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
  d.summary = "WebSocket upgrade, with an optional message sent and its reply checked";
  d.params = {
      {.name = "url", .summary = "ws:// or wss:// URL to connect to", .required = true, .default_value = ""},
      {.name = "send", .summary = "text message to send once connected (at most 4 KiB)", .required = false,
       .default_value = ""},
      {.name = "expect", .summary = "substring the first message received must contain", .required = false,
       .default_value = ""},
      {.name = "subprotocol", .summary = "subprotocol to request; the server must accept it", .required = false,
       .default_value = ""},
      {.name = "headers", .summary = "extra request headers for the upgrade", .required = false,
       .default_value = ""},
      {.name = "max_response",
       .summary = "reply time (or upgrade time, when nothing is awaited) above which the check is degraded",
       .required = false,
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
    return run.Down("host could not be resolved", dial.err);
  }

  const base::MonoTime connect_start = run.Now();
  auto conn = network->DialContext(ctx, "tcp", dial.address);
  if (!conn && base::Is(conn.error(), guard::ErrBlocked())) return base::Fail(conn.error());
  run.Metric("connect_ms", run.Now() - connect_start);
  if (!conn) return run.Down(StepFailure(ctx, "connection", conn.error()), conn.error());

  // The stream is declared before the after-function's handle, so the
  // handle is stopped before the stream goes, on every way out.
  net::Conn* socket = conn->get();
  std::unique_ptr<net::Stream> stream = std::move(*conn);
  auto cut_socket = [socket] { socket->SetDeadline(std::chrono::steady_clock::now()); };
  base::AfterFuncHandle cut_on_end = ctx.AfterFunc(cut_socket);
  struct CloseOnExit {
    std::unique_ptr<net::Stream>& stream;
    ~CloseOnExit() {
      if (stream) (void)stream->Close();
    }
  } close_on_exit{stream};

  const base::MonoTime handshake_start = run.Now();
  if (settings->tls) {
    // A failed wrapper takes the socket with it: the after-function must
    // not be able to reach it meanwhile.
    cut_on_end.Stop();
    auto tls = net::TlsConn::Client(std::move(stream), {.server_name = settings->host,
                                                        .roots = root_cas_,
                                                        .min_version = net::kTls12,
                                                        .next_protos = {"http/1.1"}});
    if (!tls) return run.Down(StepFailure(ctx, "TLS handshake", tls.error()), tls.error());
    auto* tls_conn = tls->get();
    stream = std::move(*tls);
    cut_on_end = ctx.AfterFunc(cut_socket);
    if (auto done = tls_conn->Handshake(ctx); !done) {
      return run.Down(StepFailure(ctx, "TLS handshake", done.error()), done.error());
    }
  }

  BudgetReader budget(ctx, *stream, kUpgradeBudget);
  net::BufferedReader reader([&budget](std::span<char> buf) { return budget.Read(buf); }, kReadBuffer);
  UpgradeOutcome upgraded = Upgrade(ctx, *stream, reader, *settings);
  const base::Duration handshake_time = run.Now() - handshake_start;
  run.Metric("handshake_ms", handshake_time);
  if (upgraded.status != 0 && upgraded.status != 101) result.labels["status_code"] = std::to_string(upgraded.status);
  if (upgraded.err) {
    return run.Down(ctx.Done() ? "upgrade timed out" : upgraded.err.Text(), upgraded.err);
  }
  budget.SetRemaining(-1);

  std::string outcome = "upgraded";
  base::Duration timing = handshake_time;
  if (settings->has_send || !settings->expect.empty()) {
    const base::MonoTime exchange_start = run.Now();
    auto reply = Exchange(ctx, *stream, reader, *settings);
    timing = run.Now() - exchange_start;
    run.Metric("response_ms", timing);
    if (!reply) return run.Down(ctx.Done() ? "no reply before the timeout" : reply.error().Text(), reply.error());
    if (reply->find(settings->expect) == std::string::npos) {
      return run.Down("unexpected reply",
                      base::Error::New(fmt::format("reply does not contain {}", base::Quote(settings->expect))));
    }
    outcome = "replied";
  }

  // A courtesy to the server; the verdict does not depend on it.
  (void)WriteFrame(ctx, *stream, kOpClose, std::string_view("\x03\xE8", 2));
  if (settings->max_response > base::Duration::zero() && timing > settings->max_response) {
    result.status = Status::kDegraded;
    result.detail = fmt::format("{} in {}, budget {}", outcome, metric::Human(timing),
                                base::FormatDuration(settings->max_response));
  } else {
    result.status = Status::kUp;
    result.detail = fmt::format("{} in {}", outcome, metric::Human(timing));
  }
  return run.Finish();
}

}  // namespace rarada::addon::websocket
