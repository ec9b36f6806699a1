#include "addon/traceroute/trace.h"

#include <re2/re2.h>

#include "base/strconv.h"
#include "base/text.h"

namespace rarada::addon::traceroute {

namespace {

const RE2& HeaderPattern() {
  static const RE2 pattern(R"(^traceroute to .*\(([0-9a-fA-F.:]+)\))");
  return pattern;
}

bool Parenthesised(std::string_view field) {
  return field.size() >= 2 && field.front() == '(' && field.back() == ')';
}

}  // namespace

bool Trace::Responded() const {
  for (const Hop& hop : hops) {
    if (!hop.rtt_millis.empty()) return true;
  }
  return false;
}

bool Trace::ReachedTarget() const { return !target.empty() && !hops.empty() && hops.back().addr == target; }

std::vector<std::string> HopAddrs(const Trace& trace) {
  std::vector<std::string> path;
  for (const Hop& hop : trace.hops) path.push_back(hop.addr.empty() ? "*" : hop.addr);
  return path;
}

std::string PathKey(const std::vector<std::string>& path) { return base::Join(path, ","); }

bool ParseHopLine(std::string_view line, Hop& hop) {
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.empty()) return false;
  auto number = base::ParseInt64(fields[0]);
  if (!number || *number < INT32_MIN || *number > INT32_MAX) return false;
  hop = Hop{.number = static_cast<int>(*number), .addr = "", .rtt_millis = {}};
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    if (field == "*" || field.front() == '!') continue;
    if (auto rtt = base::ParseFloat64(field)) {
      hop.rtt_millis.push_back(*rtt);
      if (i + 1 < fields.size() && fields[i + 1] == "ms") ++i;
      continue;
    }
    std::string_view addr = field;
    if (i + 1 < fields.size() && Parenthesised(fields[i + 1])) {
      addr = fields[i + 1].substr(1, fields[i + 1].size() - 2);
      ++i;
    }
    if (hop.addr.empty()) hop.addr = std::string(addr);
  }
  return true;
}

Trace ParseTrace(std::string_view text) {
  Trace trace;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (base::HasPrefix(line, "traceroute")) {
      std::string target;
      if (RE2::PartialMatch(line, HeaderPattern(), &target)) trace.target = target;
      continue;
    }
    Hop hop;
    if (ParseHopLine(line, hop)) trace.hops.push_back(std::move(hop));
  }
  return trace;
}

Trace ParseOutput(const exec::Output& output) { return ParseTrace(output.std_out + "\n" + output.std_err); }

}  // namespace rarada::addon::traceroute
