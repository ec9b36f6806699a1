#include "report/handshake.h"

#include <cctype>
#include <fmt/format.h>
#include <unistd.h>

#include "base/text.h"

namespace rarada::report {

namespace {

// The oldest server this build works with without a warning, and the oldest
// it works with at all.
constexpr std::string_view kSupportedZarnMin = "0.0.0";
constexpr std::string_view kRequiredZarnMin = "0.0.0";

constexpr std::string_view kNotReported = "not reported";

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Replaces every header of that name, whatever its case, with one.
void SetHeader(net::HttpHeaders& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return EqualFold(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string TrimmedHeader(const net::HttpHeaders& headers, std::string_view name) {
  auto value = net::FindHeader(headers, name);
  if (!value) return "";
  return std::string(base::TrimSpace(*value));
}

base::Logger StandardErrorLogger() {
  return base::Logger(std::make_shared<base::TextLogHandler>(STDERR_FILENO, base::LogLevel::kInfo));
}

}  // namespace

const ZarnMinimums& BuiltInMinimums() {
  static const ZarnMinimums minimums{MustZarnVersion(kSupportedZarnMin), MustZarnVersion(kRequiredZarnMin)};
  return minimums;
}

Handshake::Handshake(std::shared_ptr<net::HttpTransport> base, base::Clock& clock, const ZarnMinimums& minimums)
    : base_(std::move(base)),
      clock_(clock),
      minimums_(minimums),
      agent_version_(AgentVersion()),
      user_agent_(UserAgent()),
      log_(StandardErrorLogger()) {}

void Handshake::SetLogger(base::Logger log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

base::Expected<net::HttpResponse> Handshake::RoundTrip(const base::Context& ctx, const net::HttpRequest& request) {
  return RoundTrip(ctx, net::HttpRequest(request));
}

base::Expected<net::HttpResponse> Handshake::RoundTrip(const base::Context& ctx, net::HttpRequest&& request) {
  if (auto refused = Admit()) return base::Fail(*refused);

  SetHeader(request.headers, "User-Agent", user_agent_);
  auto answer = base_->RoundTrip(ctx, request);
  if (!answer) {
    ObserveNoVerdict();
    return answer;
  }
  if (answer->status == 426) {
    if (answer->body.size() > kMaxOutdatedBodyBytes) {
      answer->body.resize(kMaxOutdatedBodyBytes);
      answer->body_truncated = true;
    }
    Hold(OutdatedErrorOf(answer->headers, answer->body));
    return answer;
  }
  if (answer->status == 429 || answer->status >= 500) {
    ObserveNoVerdict();
    return answer;
  }
  ObserveAnswer(answer->headers);
  return answer;
}

std::optional<base::Error> Handshake::Admit() {
  std::lock_guard lock(mu_);
  if (!held_) return std::nullopt;
  if (probing_ || clock_.MonoNow() < held_until_) return held_;
  probing_ = true;
  return std::nullopt;
}

void Handshake::Hold(OutdatedError outdated) {
  std::lock_guard lock(mu_);
  probing_ = false;
  held_until_ = clock_.MonoNow() + kHoldPeriod;
  const OutdatedError* before = held_ ? held_.PayloadIf<OutdatedError>() : nullptr;
  bool news = before == nullptr || before->zarn != outdated.zarn;
  std::string zarn_version = outdated.zarn_version;
  std::string min_version = outdated.min_version;
  held_ = MakeOutdatedError(std::move(outdated));
  if (!news) return;
  log_.Error(held_.Text(), {{"version", agent_version_},
                            {"zarn_version", zarn_version},
                            {"min_version", min_version},
                            {"retry_every", kHoldPeriod}});
}

void Handshake::ObserveNoVerdict() {
  std::lock_guard lock(mu_);
  if (!probing_) return;
  probing_ = false;
  held_until_ = clock_.MonoNow() + kHoldPeriod;
}

void Handshake::ObserveAnswer(const net::HttpHeaders& headers) {
  std::string v = TrimmedHeader(headers, "X-Quorlane-Version");
  std::optional<ZarnVersion> parsed = ParseZarnVersion(v);
  std::string shown = v.empty() ? "" : AsciiVersion(v);

  if (parsed && *parsed < minimums_.required) {
    Hold(OutdatedError{.zarn = true, .min_version = minimums_.required.String(), .zarn_version = shown});
    return;
  }

  std::lock_guard lock(mu_);
  probing_ = false;
  if (held_) {
    held_ = base::Error();
    log_.Info("The Quorlane server accepts this agent again; sending the kept results now.",
              {{"version", agent_version_}, {"zarn_version", shown}});
  }
  base::MonoTime t = clock_.MonoNow();
  std::string_view shown_text = shown.empty() ? kNotReported : std::string_view(shown);

  bool old = v.empty() || (parsed && *parsed < minimums_.supported);
  if (old && (!zarn_warned_at_ || t - *zarn_warned_at_ >= kWarnEvery)) {
    zarn_warned_at_ = t;
    log_.Warn(fmt::format("The Quorlane server (version {}) is older than this agent (version {}) supports. "
                          "Results still go through, but please update the server soon.",
                          shown_text, agent_version_),
              {{"supported_zarn_min", minimums_.supported.String()}});
  }

  std::string u = TrimmedHeader(headers, "X-Quorlane-Client-Unsupported");
  if (u.empty()) return;
  if (u == warned_min_ && warned_at_ && t - *warned_at_ < kWarnEvery) return;
  warned_min_ = u;
  warned_at_ = t;
  log_.Warn(fmt::format("This Quorlane agent (version {}) is no longer supported by the server (version {}). "
                        "It still works, but please update it soon.",
                        agent_version_, shown_text),
            {{"supported_min", AsciiVersion(u)}});
}

}  // namespace rarada::report
