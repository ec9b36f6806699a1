#include "addon/icmpping/icmpping.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "guard/blocked.h"
#include "addon/icmpping/echo.h"
#include "addon/icmpping/socket.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/schema.h"
#include "param/declared.h"
#include "addon/run_context.h"
#include "base/context.h"
#include "net/clock_deadline.h"

namespace rarada::addon::icmpping {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);
// Larger than any reply of ours on an Ethernet-sized path; a longer
// datagram is cut, and only its first bytes are ever read.
constexpr std::size_t kReadBuffer = 1500;

struct Series {
  std::vector<base::Duration> rtts;
  std::int64_t sent = 0;
};

std::uint16_t RandomIdentifier() {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) id = static_cast<std::uint16_t>(::getpid());
  return id;
}

class Pinger {
 public:
  // `id` is the raw socket's identifier, matched in every reply; the kernel
  // picks one per ping socket and hands it only its own replies.
  Pinger(const base::Context& ctx, base::Clock& clock, IcmpSocket& socket, const Config& cfg, std::uint16_t id)
      : ctx_(ctx), clock_(clock), socket_(socket), cfg_(cfg), id_(socket.raw ? id : 0) {}

  Series Loop() {
    Series series;
    for (std::int64_t seq = 1; seq <= cfg_.count; ++seq) {
      if (ctx_.Done()) break;
      const auto wire_seq = static_cast<std::uint16_t>(seq);
      const std::string request = EncodeEchoRequest(socket_.v6, id_, wire_seq, socket_.raw && !socket_.v6);
      const base::MonoTime sent_at = clock_.MonoNow();
      // A spacing of 0 sends back to back, each reply awaited until the
      // run's deadline, rather than giving every request a window that
      // has already closed.
      base::MonoTime window_end = sent_at + cfg_.spacing;
      const auto deadline = ctx_.Deadline();
      if (deadline && (cfg_.spacing == base::Duration::zero() || *deadline < window_end)) window_end = *deadline;
      ++series.sent;
      if (!Send(request)) continue;
      if (auto rtt = AwaitReply(wire_seq, sent_at, window_end)) series.rtts.push_back(*rtt);
      if (seq < cfg_.count) {
        const base::Duration left = sent_at + cfg_.spacing - clock_.MonoNow();
        if (left > base::Duration::zero()) (void)clock_.Sleep(ctx_, left);
      }
    }
    return series;
  }

 private:
  bool Send(const std::string& request) {
    if (!socket_.conn) return false;
    socket_.conn->SetDeadline(net::kNoDeadline);
    return socket_.conn->Write(ctx_, request).has_value();
  }

  // Reads until the reply to `seq` or the window's end; every datagram is
  // checked for length before a field of it is read.
  std::optional<base::Duration> AwaitReply(std::uint16_t seq, base::MonoTime sent_at, base::MonoTime window_end) {
    net::Conn& conn = *socket_.conn;
    // Nothing is written in the window, and the next request clears it.
    const base::ScheduledCall close_window = net::EndOnClock(conn, clock_, window_end);
    const int protocol = socket_.v6 ? kProtoIcmpv6 : kProtoIcmp;
    const std::uint8_t reply_type = socket_.v6 ? kEchoReplyV6 : kEchoReplyV4;
    char buf[kReadBuffer];
    for (;;) {
      auto got = conn.Read(ctx_, buf);
      if (!got) return std::nullopt;
      const base::Duration rtt = clock_.MonoNow() - sent_at;
      std::string_view message(buf, *got);
      if (socket_.raw && !socket_.v6) {
        auto inner = StripIpv4Header(message);
        if (!inner) continue;
        message = *inner;
      }
      auto echo = ParseEcho(message, protocol);
      if (!echo || echo->seq != seq || echo->type != reply_type) continue;
      if (socket_.raw && echo->id != id_) continue;
      return rtt;
    }
  }

  const base::Context& ctx_;
  base::Clock& clock_;
  IcmpSocket& socket_;
  const Config& cfg_;
  const std::uint16_t id_;
};

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "host",
       .summary = "host or IP to ping",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "count",
       .summary = "echo requests to send",
       .required = false,
       .default_value = "3",
       .reader = param::Reader::kInt},
      {.name = "spacing",
       .summary = "delay between requests",
       .required = false,
       .default_value = "200ms",
       .reader = param::Reader::kDuration},
      {.name = "max_rtt",
       .summary = "average RTT above which the check is degraded",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kDuration},
      {.name = "max_loss_pct",
       .summary = "loss above which the check is degraded (100% is always down)",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kInt},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto host = param::String(params, "host");
  if (host.err) return base::Fail(host.err);
  if (host.value.empty()) return base::Fail("param host: required");
  cfg.host = std::move(host.value);

  auto count = param::Int(params, "count");
  if (count.err) return base::Fail(count.err);
  if (count.present) {
    if (count.value < 1 || count.value > 100) {
      return base::Fail(fmt::format("param count: {}, want 1 to 100", count.value));
    }
    cfg.count = count.value;
  }

  auto spacing = param::Duration(params, "spacing");
  if (spacing.err) return base::Fail(spacing.err);
  if (spacing.present) {
    if (spacing.value < base::Duration::zero()) return base::Fail("param spacing: negative");
    cfg.spacing = spacing.value;
  }

  auto max_rtt = param::Duration(params, "max_rtt");
  if (max_rtt.err) return base::Fail(max_rtt.err);
  if (max_rtt.present && max_rtt.value < base::Duration::zero()) return base::Fail("param max_rtt: negative");
  cfg.max_rtt = max_rtt.value;

  auto max_loss = param::Int(params, "max_loss_pct");
  if (max_loss.err) return base::Fail(max_loss.err);
  if (max_loss.present) {
    if (max_loss.value < 0 || max_loss.value > 100) {
      return base::Fail(fmt::format("param max_loss_pct: {}, want 0 to 100", max_loss.value));
    }
    cfg.max_loss_pct = static_cast<double>(max_loss.value);
  }

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

std::optional<net::IpAddress> PickAddress(std::span<const net::IpAddress> answer) {
  for (const net::IpAddress& ip : answer) {
    if (auto v4 = ip.To4()) return *v4;
  }
  if (answer.empty()) return std::nullopt;
  return answer.front();
}

RttSummary Summarise(std::span<const base::Duration> rtts) {
  std::vector<base::Duration> sorted(rtts.begin(), rtts.end());
  std::sort(sorted.begin(), sorted.end());
  const base::Duration sum = std::accumulate(sorted.begin(), sorted.end(), base::Duration::zero());
  return {.min = sorted.front(), .avg = sum / static_cast<std::int64_t>(sorted.size()), .max = sorted.back()};
}

Addon::Addon() : Addon(base::SystemClock()) {}
Addon::Addon(base::Clock& clock) : clock_(&clock), next_raw_id_(RandomIdentifier()) {}

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "ICMP echo round-trip time and packet loss";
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

  auto answer = NetworkOf(target)->LookupIPAddr(ctx, cfg.host);
  if (!answer && base::Is(answer.error(), guard::ErrBlocked())) return base::Fail(answer.error());
  std::optional<net::IpAddress> ip;
  if (answer) ip = PickAddress(*answer);
  if (!ip) {
    result.status = Status::kDown;
    result.detail = "host could not be resolved";
    if (!answer) result.err = answer.error();
    result.duration = clock_->MonoNow() - start;
    result.metrics["loss_pct"] = 100;
    return result;
  }

  auto socket = Listen(*ip);
  if (!socket) return base::Fail(socket.error());
  const std::uint16_t id = socket->raw ? next_raw_id_.fetch_add(1, std::memory_order_relaxed) : 0;
  Series series = Pinger(ctx, *clock_, *socket, cfg, id).Loop();
  if (socket->conn) (void)socket->conn->Close();

  result.duration = clock_->MonoNow() - start;
  const auto received = static_cast<std::int64_t>(series.rtts.size());
  const double loss = series.sent == 0 ? 100.0
                                       : static_cast<double>(series.sent - received) /
                                             static_cast<double>(series.sent) * 100.0;
  result.metrics["packets_sent"] = static_cast<double>(series.sent);
  result.metrics["packets_received"] = static_cast<double>(received);
  result.metrics["loss_pct"] = loss;
  result.labels["target_ip"] = ip->String();

  if (series.rtts.empty()) {
    result.status = Status::kDown;
    result.detail = fmt::format("no reply to {} echo request(s)", series.sent);
    result.err = base::Error::New("100% packet loss");
    return result;
  }
  const RttSummary rtt = Summarise(series.rtts);
  result.metrics["rtt_min_ms"] = metric::Millis(rtt.min);
  result.metrics["rtt_avg_ms"] = metric::Millis(rtt.avg);
  result.metrics["rtt_max_ms"] = metric::Millis(rtt.max);
  if (cfg.max_loss_pct > 0 && loss > cfg.max_loss_pct) {
    result.status = Status::kDegraded;
    result.detail = fmt::format("{:.0f}% packet loss, budget {:.0f}%", loss, cfg.max_loss_pct);
  } else if (cfg.max_loss_pct == 0 && loss > 0) {
    result.status = Status::kDegraded;
    result.detail = fmt::format("{:.0f}% packet loss, avg {}", loss, metric::Human(rtt.avg));
  } else if (cfg.max_rtt > base::Duration::zero() && rtt.avg > cfg.max_rtt) {
    result.status = Status::kDegraded;
    result.detail = "average " + metric::Human(rtt.avg) + ", budget " + base::FormatDuration(cfg.max_rtt);
  } else {
    result.status = Status::kUp;
    result.detail =
        std::to_string(received) + "/" + std::to_string(series.sent) + " replies, avg " + metric::Human(rtt.avg);
  }
  return result;
}

}  // namespace rarada::addon::icmpping
