#include "addon/portscan/config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "addon/schema.h"
#include "param/declared.h"
#include "base/strconv.h"
#include "base/text.h"
#include "net/ip.h"

namespace rarada::addon::portscan {

namespace {

using base::Value;

const RE2& LabelPattern() {
  static const RE2 pattern("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$");
  return pattern;
}

const RE2& RangeLabelPattern() {
  static const RE2 pattern("^[0-9]+-[0-9]+$");
  return pattern;
}

const RE2& BracketedV6Pattern() {
  static const RE2 pattern(R"(^\[([0-9A-Fa-f:]+)\](?::\d+)?$)");
  return pattern;
}

// A float names a port only when it is a whole number: 22.9 is no port,
// and reading it as 22 would scan (or expect) a port nobody wrote.
bool IsWholeNumber(double x) { return std::isfinite(x) && x == std::trunc(x); }

base::Error NotWhole(const std::string& key, double x) {
  return base::Error::New(fmt::format("param {}: port {} is not a whole number", key, base::FormatFloat(x)));
}

// A baseline given as numbers is read by the integer list reader, which
// truncates floats; refuse the fractional ones before it sees them.
base::Expected<void> RejectFractionalPorts(const param::Declared& params, const std::string& key) {
  auto found = params.Find(key);
  if (!found) return base::Fail(found.error());
  if (*found == nullptr) return {};
  const Value& value = **found;
  if (value.IsFloat() && !IsWholeNumber(value.AsFloat())) return base::Fail(NotWhole(key, value.AsFloat()));
  if (!value.IsList()) return {};
  for (const Value& item : value.AsList()) {
    if (item.IsFloat() && !IsWholeNumber(item.AsFloat())) return base::Fail(NotWhole(key, item.AsFloat()));
  }
  return {};
}

bool IsIpLiteralWithoutZone(const std::string& host) {
  auto ip = net::ParseIp(host);
  return ip.has_value() && ip->zone().empty();
}

base::Expected<int> ParsePortNumber(std::string_view text) {
  auto n = base::ParseInt64(text);
  if (!n || *n < 1 || *n > 65535) return base::Fail("not a port");
  return static_cast<int>(*n);
}

}  // namespace

base::Expected<void> ValidateHost(const std::string& host) {
  const std::string quoted = base::Quote(host);
  if (host.find_first_of(" \t\n/,") != std::string::npos) {
    return base::Fail(fmt::format("{}: nmap target expressions (CIDR, ranges, lists) are not a single host", quoted));
  }
  if (base::HasPrefix(host, "-")) return base::Fail(fmt::format("{}: must not start with '-'", quoted));
  std::string literal;
  if (RE2::FullMatch(host, BracketedV6Pattern(), &literal)) {
    return base::Fail(fmt::format("{}: write the bare IPv6 literal {}, not tcpcheck's bracketed address form",
                                  quoted, base::Quote(literal)));
  }
  if (IsIpLiteralWithoutZone(host)) return {};
  for (const std::string& label : base::Split(host, ".")) {
    if (label.empty() || !RE2::FullMatch(label, LabelPattern())) {
      return base::Fail(fmt::format("{}: not a single valid host or IP address", quoted));
    }
    if (RE2::FullMatch(label, RangeLabelPattern())) {
      return base::Fail(fmt::format("{}: looks like an nmap host range, not a single host", quoted));
    }
  }
  return {};
}

base::Expected<PortTokens> ReadPortTokens(const param::Declared& params, const std::string& key) {
  auto found = params.Find(key);
  if (!found) return base::Fail(found.error());
  if (*found == nullptr) return PortTokens{};
  const Value& value = **found;
  PortTokens out{.tokens = {}, .present = true};
  if (value.IsString()) {
    for (const std::string& piece : base::Split(value.AsString(), ",")) {
      std::string_view trimmed = base::TrimSpace(piece);
      if (!trimmed.empty()) out.tokens.emplace_back(trimmed);
    }
    return out;
  }
  if (!value.IsList()) {
    return base::Fail(fmt::format("param {}: want a list of ports, got {}", key, value.TypeName()));
  }
  for (const Value& item : value.AsList()) {
    switch (item.kind()) {
      case Value::Kind::kString: out.tokens.push_back(item.AsString()); break;
      case Value::Kind::kInt: out.tokens.push_back(std::to_string(item.AsInt())); break;
      case Value::Kind::kFloat:
        if (!IsWholeNumber(item.AsFloat())) return base::Fail(NotWhole(key, item.AsFloat()));
        out.tokens.push_back(base::FormatFloat(item.AsFloat(), 'f'));
        break;
      default:
        return base::Fail(fmt::format("param {}: want strings or integers, got {}", key, item.TypeName()));
    }
  }
  return out;
}

base::Expected<std::vector<int>> ParsePortToken(const std::string& token) {
  const std::string text(base::TrimSpace(token));
  if (text.empty()) return base::Fail("empty port entry");
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    auto port = ParsePortNumber(text);
    if (!port) return base::Fail(fmt::format("port {}: want 1-65535", base::Quote(text)));
    return std::vector<int>{*port};
  }
  const std::string_view low_text = std::string_view(text).substr(0, dash);
  const std::string_view high_text = std::string_view(text).substr(dash + 1);
  if (low_text.empty() || high_text.empty()) {
    return base::Fail(fmt::format("port range {}: open-ended ranges are not allowed", base::Quote(text)));
  }
  auto low = ParsePortNumber(low_text);
  auto high = ParsePortNumber(high_text);
  if (!low || !high || *high < *low) return base::Fail(fmt::format("port range {}: invalid", base::Quote(text)));
  if (*high - *low + 1 > kMaxPorts) {
    return base::Fail(
        fmt::format("port range {}: more than {} ports; use a narrower range", base::Quote(text), kMaxPorts));
  }
  std::vector<int> ports;
  for (int p = *low; p <= *high; ++p) ports.push_back(p);
  return ports;
}

base::Expected<std::vector<int>> ParsePorts(const std::vector<std::string>& tokens) {
  std::set<int> seen;
  for (const std::string& token : tokens) {
    auto ports = ParsePortToken(token);
    if (!ports) return base::Fail(ports.error());
    seen.insert(ports->begin(), ports->end());
    if (seen.size() > static_cast<std::size_t>(kMaxPorts)) {
      return base::Fail(fmt::format("more than {} ports named; use a narrower explicit range", kMaxPorts));
    }
  }
  return std::vector<int>(seen.begin(), seen.end());
}

std::set<int> ToSet(const std::vector<int>& ports) { return std::set<int>(ports.begin(), ports.end()); }

std::string JoinPorts(const std::vector<int>& ports) {
  std::string out;
  for (int p : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(p);
  }
  return out;
}

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "host",
       .summary = "host or IP to scan",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "ports",
       .summary = "explicit ports and ranges to scan, e.g. 22,80,8000-8100",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kValue},
      {.name = "baseline",
       .summary = "ports expected to be open",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kIntList},
      {.name = "max_rate",
       .summary = "packets per second cap",
       .required = false,
       .default_value = "100",
       .reader = param::Reader::kInt},
      {.name = "host_timeout",
       .summary = "time budget nmap gives the host",
       .required = false,
       .default_value = "60s",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto host = param::String(params, "host");
  if (host.err) return base::Fail(host.err);
  if (host.value.empty()) return base::Fail("param host: required");
  if (auto valid = ValidateHost(host.value); !valid) return base::Fail(base::Wrap("param host", valid.error()));
  cfg.host = host.value;

  auto tokens = ReadPortTokens(params, "ports");
  if (!tokens) return base::Fail(tokens.error());
  if (!tokens->present || tokens->tokens.empty()) return base::Fail("param ports: required");
  auto ports = ParsePorts(tokens->tokens);
  if (!ports) return base::Fail(base::Wrap("param ports", ports.error()));
  cfg.ports = std::move(*ports);

  if (auto whole = RejectFractionalPorts(params, "baseline"); !whole) return base::Fail(whole.error());
  auto baseline = param::IntList(params, "baseline");
  if (baseline.err) return base::Fail(baseline.err);
  if (baseline.value.empty()) return base::Fail("param baseline: required");
  const std::set<int> scanned = ToSet(cfg.ports);
  for (std::int64_t port : baseline.value) {
    if (port < 1 || port > 65535) return base::Fail(fmt::format("param baseline: port {} out of range 1-65535", port));
    if (!scanned.contains(static_cast<int>(port))) {
      return base::Fail(fmt::format(
          "param baseline: port {} is not among the scanned ports {}; a baseline port must be scanned or it can "
          "never report up",
          port, JoinPorts(cfg.ports)));
    }
    cfg.baseline.push_back(static_cast<int>(port));
  }

  auto max_rate = param::Int(params, "max_rate");
  if (max_rate.err) return base::Fail(max_rate.err);
  if (max_rate.present) {
    if (max_rate.value < 1) return base::Fail("param max_rate: want a positive integer");
    if (max_rate.value > kMaxRate) {
      return base::Fail(fmt::format("param max_rate: {}, want at most {}", max_rate.value, kMaxRate));
    }
    cfg.max_rate = max_rate.value;
  }

  auto host_timeout = param::Duration(params, "host_timeout");
  if (host_timeout.err) return base::Fail(host_timeout.err);
  if (host_timeout.present) {
    if (host_timeout.value <= base::Duration::zero()) return base::Fail("param host_timeout: want a positive duration");
    if (host_timeout.value < std::chrono::milliseconds(1)) {
      return base::Fail(fmt::format("param host_timeout: {} is below nmap's 1ms precision floor",
                                    base::FormatDuration(host_timeout.value)));
    }
    cfg.host_timeout = host_timeout.value;
  }

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

}  // namespace rarada::addon::portscan
