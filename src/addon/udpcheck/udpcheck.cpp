#include "addon/udpcheck/udpcheck.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "base/format.h"
#include "guard/blocked.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/schema.h"
#include "param/declared.h"
#include "addon/run_context.h"
#include "base/fd.h"
#include "base/hash.h"
#include "net/clock_deadline.h"
#include "net/conn.h"
#include "net/op_error.h"

namespace rarada::addon::udpcheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);
// The largest datagram read; a longer one is cut to this before the search.
constexpr std::size_t kReadBuffer = 65536;

struct Bytes {
  std::string bytes;
  bool present = false;
};

// `key` as text or `key`_hex as hexadecimal, never both.
base::Expected<Bytes> TextOrHex(const param::Declared& params, std::string_view key) {
  const std::string hex_key = std::string(key) + "_hex";
  auto text = param::String(params, key);
  if (text.err) return base::Fail(text.err);
  auto hex = param::String(params, hex_key);
  if (hex.err) return base::Fail(hex.err);
  if (text.present && hex.present) return base::Fail(fmt::format("param {}: set {} or {}, not both", key, key, hex_key));
  if (text.present) return Bytes{.bytes = std::move(text.value), .present = true};
  if (!hex.present) return Bytes{};
  auto decoded = base::HexDecode(hex.value);
  if (!decoded) return base::Fail(base::Errorf("param {}: not hex: {}", hex_key, decoded.error()));
  return Bytes{.bytes = std::move(*decoded), .present = true};
}

bool Refused(const base::Error& err) { return base::ErrnoOf(err) == ECONNREFUSED; }

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "address",
       .summary = "host:port to send to",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kHostPort},
      {.name = "payload",
       .summary = "datagram to send, as text (or payload_hex)",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "payload_hex",
       .summary = "datagram to send, hex-encoded (or payload)",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "expect",
       .summary = "text the reply must contain; any reply when unset",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "expect_hex",
       .summary = "hex-encoded bytes the reply must contain",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "attempts",
       .summary = "sends before a silent target is down, 1 to 5",
       .required = false,
       .default_value = "3",
       .reader = param::Reader::kInt},
      {.name = "max_rtt",
       .summary = "round trip above which the check is degraded",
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

  auto payload = TextOrHex(params, "payload");
  if (!payload) return base::Fail(payload.error());
  if (!payload->present) return base::Fail("param payload: one of payload or payload_hex is required");
  if (payload->bytes.empty()) return base::Fail("param payload: empty");
  if (payload->bytes.size() > kMaxPayload) {
    return base::Fail(fmt::format("param payload: {} bytes, at most {}", payload->bytes.size(), kMaxPayload));
  }
  cfg.payload = std::move(payload->bytes);

  auto expect = TextOrHex(params, "expect");
  if (!expect) return base::Fail(expect.error());
  if (expect->present && expect->bytes.empty()) return base::Fail("param expect: empty");
  cfg.expect = std::move(expect->bytes);

  auto attempts = param::Int(params, "attempts");
  if (attempts.err) return base::Fail(attempts.err);
  if (attempts.present) {
    if (attempts.value < 1 || attempts.value > kMaxAttempts) {
      return base::Fail(fmt::format("param attempts: {}, want 1 to {}", attempts.value, kMaxAttempts));
    }
    cfg.attempts = attempts.value;
  }

  auto max_rtt = param::Duration(params, "max_rtt");
  if (max_rtt.err) return base::Fail(max_rtt.err);
  if (max_rtt.present && max_rtt.value < base::Duration::zero()) return base::Fail("param max_rtt: negative");
  cfg.max_rtt = max_rtt.value;

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

std::optional<base::MonoTime> AttemptDeadline(const base::Context& ctx, base::MonoTime now,
                                              std::int64_t attempts_left) {
  auto deadline = ctx.Deadline();
  if (!deadline || *deadline <= now || attempts_left < 1) return std::nullopt;
  return now + (*deadline - now) / attempts_left;
}

Addon::Addon() : clock_(&base::SystemClock()) {}
Addon::Addon(base::Clock& clock) : clock_(&clock) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "UDP datagram sent and a reply awaited, retried when lost";
  d.params = ParamSchema().params();
  d.agent_only = true;
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& cfg) {
  const base::Duration timeout = target.timeout > base::Duration::zero() ? target.timeout : kDefaultTimeout;
  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();

  Result result;
  result.started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();
  result.labels["port"] = cfg.port;
  auto finish = [&](Status status, std::string detail, base::Error err) {
    result.status = status;
    result.detail = std::move(detail);
    result.err = std::move(err);
    result.duration = clock_->MonoNow() - start;
    result.metrics["total_ms"] = metric::Millis(result.duration);
    return result;
  };

  auto network = NetworkOf(target);
  DialTarget dial = ResolveForDial(ctx, *network, cfg.host, cfg.port, *clock_);
  if (dial.lookup_time) result.metrics["dns_ms"] = metric::Millis(*dial.lookup_time);
  if (!dial.err.empty()) {
    if (base::Is(dial.err, guard::ErrBlocked())) return base::Fail(dial.err);
    return finish(Status::kDown, "host could not be resolved", dial.err);
  }

  // Connected, so that the kernel hands an ICMP port unreachable for it to
  // the next send or receive as ECONNREFUSED.
  auto conn = network->DialContext(ctx, "udp", dial.address);
  if (!conn) {
    if (base::Is(conn.error(), guard::ErrBlocked())) return base::Fail(conn.error());
    return finish(Status::kDown, "could not open a socket to the target", conn.error());
  }
  net::Conn& socket = **conn;
  struct CloseOnExit {
    net::Conn& socket;
    ~CloseOnExit() { (void)socket.Close(); }
  } close_on_exit{socket};

  // Only ever read into, so left uninitialised.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  std::int64_t started = 0;
  for (std::int64_t i = 1; i <= cfg.attempts; ++i) {
    auto deadline = AttemptDeadline(ctx, clock_->MonoNow(), cfg.attempts - i + 1);
    if (!deadline) break;
    started = i;
    result.metrics["attempts"] = static_cast<double>(i);
    // The attempt ends on the run's clock.
    const base::ScheduledCall end_attempt = net::EndOnClock(socket, *clock_, *deadline);

    const base::MonoTime sent_at = clock_->MonoNow();
    if (auto sent = socket.Write(ctx, cfg.payload); !sent) {
      if (Refused(sent.error())) return finish(Status::kDown, "port unreachable", sent.error());
      return finish(Status::kDown, "datagram could not be sent", sent.error());
    }
    auto got = socket.Read(ctx, std::span<char>(buffer.get(), kReadBuffer));
    if (!got) {
      if (Refused(got.error())) return finish(Status::kDown, "port unreachable", got.error());
      if (net::IsTimeout(got.error())) continue;
      return finish(Status::kDown, "reply could not be read", got.error());
    }
    const base::Duration rtt = clock_->MonoNow() - sent_at;
    result.metrics["rtt_ms"] = metric::Millis(rtt);
    const std::string_view reply(buffer.get(), *got);
    if (!cfg.expect.empty() && reply.find(cfg.expect) == std::string_view::npos) {
      return finish(Status::kDown, "unexpected reply",
                    base::Error::New(fmt::format("reply of {} bytes does not contain the expected bytes", *got)));
    }
    if (cfg.max_rtt > base::Duration::zero() && rtt > cfg.max_rtt) {
      return finish(Status::kDegraded,
                    fmt::format("replied in {}, budget {}", metric::Human(rtt), base::FormatDuration(cfg.max_rtt)),
                    {});
    }
    return finish(Status::kUp, "replied in " + metric::Human(rtt), {});
  }
  return finish(Status::kDown, fmt::format("no reply after {} attempts", started),
                base::Error::New(fmt::format("no reply within {}", base::FormatDuration(timeout))));
}

}  // namespace rarada::addon::udpcheck
