#include "addon/dnscheck/dnscheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/format.h"
#include "guard/blocked.h"
#include "metric/metric.h"
#include "addon/network.h"
#include "addon/schema.h"
#include "param/declared.h"
#include "addon/run_context.h"
#include "base/context.h"
#include "base/text.h"
#include "net/dns_channel_pool.h"
#include "net/dns_client.h"
#include "net/dns_error.h"
#include "net/host_port.h"

namespace rarada::addon::dnscheck {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

std::string TypeList() {
  std::string out;
  for (std::string_view t : kRecordTypes) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

std::string Normalise(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return base::AsciiLower(text);
}

// A server-assigned check's resolver is refused here when the egress guard
// blocks it, before any query is sent; other lookup outcomes do not matter.
base::Expected<void> AdmitResolver(const base::Context& ctx, net::Network& network, const Config& cfg) {
  auto split = net::SplitHostPort(cfg.resolver);
  if (!split) return base::Fail(base::Errorf("param resolver: {}", split.error()));
  auto answer = network.LookupIPAddr(ctx, split->host);
  if (!answer && base::Is(answer.error(), guard::ErrBlocked())) return base::Fail(answer.error());
  return {};
}

std::string ResolveFailure(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return "resolution timed out";
  if (const auto* dns = base::As<net::DnsError>(err)) {
    if (dns->is_not_found) return "name does not exist";
    if (dns->is_timeout) return "resolution timed out";
    if (dns->is_endless_alias) return "alias chain does not end";
  }
  return "resolution failed";
}

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "name",
       .summary = "domain name to resolve",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "type",
       .summary = "record type (" + TypeList() + ")",
       .required = false,
       .default_value = "A",
       .reader = param::Reader::kString},
      {.name = "resolver",
       .summary = "resolver address to query, instead of the system one",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "expect",
       .summary = "answers the response must contain",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kStringList},
      {.name = "max_resolve",
       .summary = "resolution time above which the check is degraded",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kDuration},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto name = param::String(params, "name");
  if (name.err) return base::Fail(name.err);
  if (name.value.empty()) return base::Fail("param name: required");
  cfg.name = std::move(name.value);

  auto type = param::String(params, "type");
  if (type.err) return base::Fail(type.err);
  if (!type.value.empty()) {
    const std::string upper = base::AsciiUpper(type.value);
    if (std::find(kRecordTypes.begin(), kRecordTypes.end(), upper) == kRecordTypes.end()) {
      return base::Fail(fmt::format("param type: {}, want one of {}", base::Quote(type.value), TypeList()));
    }
    cfg.type = upper;
  }

  auto resolver = param::String(params, "resolver");
  if (resolver.err) return base::Fail(resolver.err);
  if (!resolver.value.empty()) {
    if (net::SplitHostPort(resolver.value)) {
      cfg.resolver = std::move(resolver.value);
    } else {
      std::string_view host = resolver.value;
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      cfg.resolver = net::JoinHostPort(host, "53");
    }
  }

  auto expect = param::StringList(params, "expect");
  if (expect.err) return base::Fail(expect.err);
  cfg.expect = std::move(expect.value);

  auto max_resolve = param::Duration(params, "max_resolve");
  if (max_resolve.err) return base::Fail(max_resolve.err);
  if (max_resolve.present && max_resolve.value < base::Duration::zero()) {
    return base::Fail("param max_resolve: negative");
  }
  cfg.max_resolve = max_resolve.value;

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

base::Expected<std::vector<std::string>> Resolve(const base::Context& ctx, const Resolver& resolver,
                                                 const Config& cfg) {
  static constexpr std::pair<std::string_view, net::DnsType> kTypes[] = {
      {"A", net::DnsType::kA},   {"AAAA", net::DnsType::kAAAA}, {"CNAME", net::DnsType::kCNAME},
      {"MX", net::DnsType::kMX}, {"NS", net::DnsType::kNS},     {"TXT", net::DnsType::kTXT},
  };
  const auto* found = std::find_if(std::begin(kTypes), std::end(kTypes),
                                   [&](const auto& t) { return t.first == cfg.type; });
  if (found == std::end(kTypes)) return base::Fail(fmt::format("unsupported record type {}", base::Quote(cfg.type)));
  if (!resolver.network) {
    // The host's resolver configuration, one client for every type, so
    // that each gets the same search list, the same servers and times, and
    // so the same text for the same cause.
    return net::DnsClient::System().Lookup(ctx, cfg.name, found->second);
  }
  return net::DnsClient::Via(resolver.network, resolver.server, resolver.channels).Lookup(ctx, cfg.name, found->second);
}

std::vector<std::string> MissingAnswers(const std::vector<std::string>& expect,
                                        const std::vector<std::string>& answers) {
  std::set<std::string> have;
  for (const std::string& a : answers) have.insert(Normalise(a));
  std::vector<std::string> missing;
  for (const std::string& e : expect) {
    if (!have.contains(Normalise(e))) missing.push_back(e);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

Addon::Addon() : Addon(nullptr, base::SystemClock()) {}
Addon::Addon(LookupFunc lookup, base::Clock& clock)
    : lookup_(lookup ? std::move(lookup) : LookupFunc(Resolve)),
      clock_(&clock),
      channels_(std::make_unique<net::DnsChannelPool>()) {}
Addon::~Addon() = default;

std::shared_ptr<Addon> New() { return std::make_shared<Addon>(Resolve, base::SystemClock()); }

Descriptor Addon::Describe() const {
  Descriptor d;
  d.summary = "DNS resolution time and record assertions";
  d.params = ParamSchema().params();
  return d;
}

base::Expected<Config> Addon::Read(const Target& target) const {
  return ParseConfig(target.params);
}

base::Expected<Result> Addon::Check(const base::Context& parent, const Target& target, const Config& settings) {
  const Config* cfg = &settings;

  RunContext run_context(parent, target, kDefaultTimeout, *clock_);
  const base::Context& ctx = run_context.ctx();
  auto network = NetworkOf(target);

  Resolver resolver;
  if (!cfg->resolver.empty()) {
    if (auto admitted = AdmitResolver(ctx, *network, *cfg); !admitted) return base::Fail(admitted.error());
    resolver = {.network = network, .server = cfg->resolver, .channels = channels_.get()};
  }

  Result result;
  result.started_at = clock_->Now();
  const base::MonoTime start = clock_->MonoNow();
  auto answers = lookup_(ctx, resolver, *cfg);
  const base::Duration took = clock_->MonoNow() - start;
  result.duration = took;
  result.metrics["resolve_ms"] = metric::Millis(took);
  result.metrics["answers"] = answers ? static_cast<double>(answers->size()) : 0;
  result.labels["record_type"] = cfg->type;

  auto down = [&](std::string detail, base::Error err) {
    result.status = Status::kDown;
    result.detail = std::move(detail);
    result.err = std::move(err);
    return result;
  };
  if (!answers) return down(ResolveFailure(ctx, answers.error()), answers.error());
  if (answers->empty()) {
    return down("no records returned", base::Error::New(fmt::format("no {} records for {}", cfg->type, cfg->name)));
  }
  if (!cfg->expect.empty()) {
    if (auto missing = MissingAnswers(cfg->expect, *answers); !missing.empty()) {
      return down("missing expected answer(s): " + base::Join(missing, ", "),
                  base::Error::New(fmt::format("unexpected {} records for {}", cfg->type, cfg->name)));
    }
  }
  if (cfg->max_resolve > base::Duration::zero() && took > cfg->max_resolve) {
    result.status = Status::kDegraded;
    result.detail = "resolved in " + metric::Human(took) + ", budget " + base::FormatDuration(cfg->max_resolve);
  } else {
    result.status = Status::kUp;
    result.detail = std::to_string(answers->size()) + " " + cfg->type + " record(s) in " + metric::Human(took);
  }
  return result;
}

}  // namespace rarada::addon::dnscheck
