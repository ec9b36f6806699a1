#include "addon/domainexpiry/whois.h"

#include <algorithm>
#include <chrono>

#include "addon/addon.h"
#include "base/rfc3339.h"
#include "base/text.h"

namespace rarada::addon::domainexpiry {

namespace {

constexpr std::size_t kMaxWhois = 65536;

// ASCII blanks only: the answer's bytes are never decoded.
std::string_view TrimAscii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool Digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Expected<std::string> QueryWhois(const base::Context& ctx, net::Network& network, const std::string& server,
                                       const std::string& domain) {
  auto conn = network.DialContext(ctx, "tcp", server);
  if (!conn) return base::Fail(base::Wrap("whois", conn.error()));
  struct CloseOnExit {
    net::Conn& conn;
    ~CloseOnExit() { (void)conn.Close(); }
  } close_on_exit{**conn};
  if (auto deadline = ctx.Deadline()) (*conn)->SetDeadline(*deadline);
  if (auto written = (*conn)->Write(ctx, domain + "\r\n"); !written) {
    return base::Fail(base::Wrap("whois: write", written.error()));
  }
  std::string answer;
  char buf[8192];
  while (answer.size() < kMaxWhois) {
    const std::size_t want = std::min(sizeof buf, kMaxWhois - answer.size());
    auto n = (*conn)->Read(ctx, std::span<char>(buf, want));
    if (!n) return base::Fail(base::Wrap("whois: read", n.error()));
    if (*n == 0) break;
    answer.append(buf, *n);
  }
  return answer;
}

bool IsWhoisExpiryKey(std::string_view key) {
  const std::string lower = base::AsciiLower(TrimAscii(key));
  return lower == "registry expiry date" || lower == "expires";
}

std::optional<base::WallTime> ParseWhoisDate(std::string_view value) {
  if (auto when = base::ParseRfc3339(value)) return *when;
  if (value.size() != 10 || value[4] != '-' || value[7] != '-' || !Digits(value.substr(0, 4)) ||
      !Digits(value.substr(5, 2)) || !Digits(value.substr(8, 2))) {
    return std::nullopt;
  }
  auto number = [&](std::size_t pos, std::size_t len) {
    int n = 0;
    for (char c : value.substr(pos, len)) n = n * 10 + (c - '0');
    return n;
  };
  std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                   std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                   std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!date.ok()) return std::nullopt;
  return base::WallTime(std::chrono::sys_days(date).time_since_epoch());
}

base::Expected<WhoisAnswer> ParseWhois(std::string_view answer) {
  WhoisAnswer out;
  for (std::string_view rest = answer; !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::string_view line = TrimAscii(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == '%' || line.front() == '>') continue;
    if (base::HasSuffix(base::AsciiLower(line), "not found.")) out.not_registered = true;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsWhoisExpiryKey(line.substr(0, colon))) continue;
    if (auto when = ParseWhoisDate(TrimAscii(line.substr(colon + 1)))) {
      return WhoisAnswer{.expiry = *when, .not_registered = false};
    }
  }
  if (!out.not_registered) return base::Fail("whois answer has no expiry line");
  return out;
}

base::Expected<LookupResult> LookupWhois(const base::Context& ctx, net::Network& network, const std::string& server,
                                         const std::string& domain) {
  auto answer = QueryWhois(ctx, network, server, domain);
  if (!answer) return base::Fail(MakeUnknownError(kRegistryUnreachable, answer.error()));
  auto parsed = ParseWhois(*answer);
  if (!parsed) return base::Fail(MakeUnknownError(kNoExpiryPublished, parsed.error()));
  LookupResult result;
  result.source = "whois";
  if (parsed->expiry) {
    result.expiry = *parsed->expiry;
    result.expiry_from = "registry";
  } else {
    result.not_registered = true;
  }
  return result;
}

}  // namespace rarada::addon::domainexpiry
