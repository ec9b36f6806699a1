#include "addon/synthetic/run.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "addon/assertion/lazy_json.h"
#include "addon/assertion/text.h"
#include "metric/metric.h"
#include "base/text.h"

namespace rarada::addon::synthetic {

namespace {

// `text` with every placeholder replaced by its variable's value; the
// first problem met is kept in `problem`.
std::string FillText(const std::string& text, const Run& run, std::string& problem, bool& secret) {
  std::string out;
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (PlaceholderPattern().Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    const auto at = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text, pos, at - pos);
    pos = at + groups[0].size();
    const std::string name(groups[1].data(), groups[1].size());
    auto found = run.variables.find(name);
    if (found == run.variables.end()) {
      if (problem.empty()) problem = "variable " + name + " has no value";
      continue;
    }
    const std::string& value = found->second;
    if (problem.empty() && HasBreakOrNul(value)) problem = "variable " + name + " contains a line break or NUL";
    // Holding a secret anywhere in it counts, not only being one: a token
    // pasted into "Bearer {{token}}" or a URL is still carried away.
    if (std::ranges::any_of(run.secrets, [&](const std::string& s) { return !s.empty() && value.contains(s); })) {
      secret = true;
    }
    out += value;
  }
  out.append(text, pos);
  return out;
}

}  // namespace

double WholeMillis(base::Duration d) {
  return static_cast<double>(base::RoundDuration(d, std::chrono::milliseconds(1)) / std::chrono::milliseconds(1));
}

bool SameOrigin(const net::Url& a, const net::Url& b) {
  return base::AsciiLower(a.scheme) == base::AsciiLower(b.scheme) &&
         base::AsciiLower(a.host) == base::AsciiLower(b.host);
}

base::Expected<std::string> Extract(const Extraction& x, const std::optional<assertion::Response>& answer,
                                    assertion::LazyJson& json) {
  if (!answer) return base::Fail("no response");
  return Extract(x, *answer, json);
}

std::vector<std::string> SecretExtractions(const Step& step, const assertion::Response& answer,
                                           assertion::LazyJson& json) {
  std::vector<std::string> values;
  for (const Extraction& x : step.extract) {
    if (!x.secret) continue;
    if (auto value = Extract(x, answer, json); value && !value->empty()) values.push_back(std::move(*value));
  }
  return values;
}

base::Expected<std::string> Extract(const Extraction& x, const assertion::Response& answer,
                                    assertion::LazyJson& json) {
  if (x.from == "header") {
    auto value = net::FindHeader(answer.header, x.property);
    if (!value) return base::Fail("header not present");
    return *value;
  }
  if (x.from == "jsonpath" && x.path) {
    auto doc = json.Get(answer);
    if (!doc) return base::Fail(doc.error());
    auto nodes = x.path->Select((*doc)->Root());
    if (!nodes) return base::Fail(nodes.error());
    if (nodes->empty()) return base::Fail("JSONPath selected nothing");
    if (nodes->size() > 1) return base::Fail(fmt::format("JSONPath selected {} values", nodes->size()));
    return assertion::RenderNode(nodes->front());
  }
  return base::Fail("unknown source");
}

Run::Run(const SyntheticConfig& config, const Env& env, base::Clock& clock)
    : variables(config.variables), started_at(clock.Now()), start(clock.MonoNow()), clock_(&clock) {
  for (const auto& [name, value] : env.Plain()) {  // std::map: byte order
    variables[name] = value;
    secrets.push_back(value);
  }
  metrics["steps"] = static_cast<double>(config.steps.size());
}

Filled Run::Fill(const Step& step) const {
  Filled out{.config = step.config, .problem = {}, .secret = false, .url = {}};
  out.config.url = FillText(step.config.url, *this, out.problem, out.secret);
  for (auto& [name, value] : out.config.headers) value = FillText(value, *this, out.problem, out.secret);
  out.config.body = FillText(step.config.body, *this, out.problem, out.secret);
  if (!out.problem.empty()) return out;
  auto url = net::ParseUrl(out.config.url);
  if (!url || url->has_user || !SameOrigin(*url, step.origin)) {
    out.problem = "the URL is not valid once its variables are filled in";
    return out;
  }
  out.url = std::move(*url);
  return out;
}

Result Run::Common() {
  const base::Duration elapsed = clock_->MonoNow() - start;
  metrics["steps_passed"] = static_cast<double>(passed);
  metrics["total_ms"] = WholeMillis(elapsed);
  Result r;
  r.started_at = started_at;
  r.duration = elapsed;
  r.metrics = metrics;
  r.labels = labels;
  return r;
}

Result Run::Fail(std::size_t n, const std::string& detail, const std::string& failed_assertion, const Step& step) {
  labels["failed_step"] = std::to_string(n);
  if (!failed_assertion.empty()) labels["failed_assertion"] = failed_assertion;
  Result r = Common();
  r.status = Status::kDown;
  r.detail = assertion::RedactAll(step.Label(n) + " failed: " + detail, secrets);
  r.err = base::Error::New(r.detail);
  return r;
}

Result Run::Finish(std::size_t steps) {
  Result r = Common();
  if (!degraded.empty()) {
    r.status = Status::kDegraded;
    r.detail = assertion::RedactAll(degraded, secrets);
  } else {
    r.status = Status::kUp;
    r.detail = fmt::format("{} steps passed in {}", steps, metric::Human(r.duration));
  }
  return r;
}

}  // namespace rarada::addon::synthetic
