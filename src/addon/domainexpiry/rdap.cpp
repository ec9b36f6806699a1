#include "addon/domainexpiry/rdap.h"


#include <fmt/format.h>

#include "addon/addon.h"
#include "base/cancel_on_exit.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "net/url.h"

namespace rarada::addon::domainexpiry {

namespace {

constexpr std::size_t kMaxRdap = 512u << 10;
constexpr const char* kRdapAccept = "application/rdap+json, application/json";

// The text member `key` of an object: absent and null read as "".
base::Expected<std::string> TextMember(const base::ValueMap& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->second.IsNull()) return std::string();
  if (!it->second.IsString()) return base::Fail(fmt::format("{} is not a text", base::Quote(key)));
  return it->second.AsString();
}

// The objects of the list member `key`; absent and null read as none.
base::Expected<std::vector<const base::ValueMap*>> Objects(const base::ValueMap& doc, const std::string& key) {
  std::vector<const base::ValueMap*> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->second.IsNull()) return out;
  if (!it->second.IsList()) return base::Fail(fmt::format("{} is not a list", base::Quote(key)));
  for (const base::Value& item : it->second.AsList()) {
    if (item.IsNull()) continue;
    if (!item.IsMap()) return base::Fail(fmt::format("an element of {} is not an object", base::Quote(key)));
    out.push_back(&item.AsMap());
  }
  return out;
}

std::string HostOf(const std::string& url) {
  auto parsed = net::ParseUrl(url);
  return parsed ? parsed->host : "";
}

}  // namespace

std::optional<base::WallTime> RdapDomain::Expiration() const {
  std::optional<base::WallTime> earliest;
  for (const RdapEvent& event : events) {
    const std::string action = base::AsciiLower(event.action);
    if (action != "expiration" && action != "registrar expiration") continue;
    auto when = base::ParseRfc3339(event.date);
    if (!when) continue;
    if (!earliest || *when < *earliest) earliest = *when;
  }
  return earliest;
}

std::string RdapDomain::RegistrarLink() const {
  for (const RdapLink& link : links) {
    if (link.rel != "related" || !base::HasPrefix(link.type, "application/rdap+json")) continue;
    auto url = net::ParseUrl(link.href);
    if (url && url->scheme == "https" && !url->Hostname().empty()) return link.href;
  }
  return "";
}

base::Expected<RdapDomain> ParseRdapDomain(std::string_view body) {
  auto doc = base::ParseJsonValue(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->IsMap()) return base::Fail("the answer is not a JSON object");
  RdapDomain domain;
  auto events = Objects(doc->AsMap(), "events");
  if (!events) return base::Fail(events.error());
  for (const base::ValueMap* object : *events) {
    auto action = TextMember(*object, "eventAction");
    if (!action) return base::Fail(action.error());
    auto date = TextMember(*object, "eventDate");
    if (!date) return base::Fail(date.error());
    domain.events.push_back({std::move(*action), std::move(*date)});
  }
  auto links = Objects(doc->AsMap(), "links");
  if (!links) return base::Fail(links.error());
  for (const base::ValueMap* object : *links) {
    RdapLink link;
    for (auto [key, field] : {std::pair{"rel", &link.rel}, std::pair{"href", &link.href}, std::pair{"type", &link.type}}) {
      auto text = TextMember(*object, key);
      if (!text) return base::Fail(text.error());
      *field = std::move(*text);
    }
    domain.links.push_back(std::move(link));
  }
  return domain;
}

base::Expected<RdapAnswer> FetchRdap(const base::Context& ctx, const RegistryClient& client, const std::string& url) {
  if (auto parsed = net::ParseUrl(url); !parsed) return base::Fail(base::Wrap("rdap request", parsed.error()));
  auto response = client.Get(ctx, url, kRdapAccept, kMaxRdap);
  if (!response) return base::Fail(base::Wrap("rdap", response.error()));
  const std::string host = HostOf(url);
  if (response->status == 404) return RdapAnswer{{}, 404};
  if (response->status != 200) return base::Fail(fmt::format("rdap {}: status {}", host, response->status));
  if (response->body_truncated) {
    return base::Fail(fmt::format("rdap {}: decode: the answer is cut at {} bytes", host, kMaxRdap));
  }
  auto domain = ParseRdapDomain(response->body);
  if (!domain) return base::Fail(base::Errorf("rdap {}: decode: {}", host, domain.error()));
  return RdapAnswer{std::move(*domain), 200};
}

std::pair<base::Context, base::CancelFunc> HalfRemaining(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return base::WithCancel(ctx);
  const base::MonoTime now = ctx.GetClock().MonoNow();
  return base::WithDeadline(ctx, now + (*deadline - now) / 2);
}

base::Expected<LookupResult> LookupRdap(const base::Context& ctx, const RegistryClient& client,
                                        const std::string& base_url, const std::string& domain) {
  std::string url = base_url;
  if (base::HasSuffix(url, "/")) url.pop_back();
  url += "/domain/" + net::PathEscape(domain);
  auto answer = FetchRdap(ctx, client, url);
  if (!answer) return base::Fail(MakeUnknownError(kRegistryUnreachable, answer.error()));
  LookupResult result;
  result.source = "rdap";
  if (answer->status == 404) {
    result.not_registered = true;
    return result;
  }
  std::optional<base::WallTime> expiry = answer->domain.Expiration();
  std::string expiry_from = "registry";
  if (const std::string link = answer->domain.RegistrarLink(); !link.empty()) {
    auto [half, cancel] = HalfRemaining(ctx);
    base::CancelOnExit cancel_on_exit(cancel);
    // The registrar's record only ever refines the registry's answer; any
    // failure to read it leaves that answer as it is.
    if (auto registrar = FetchRdap(half, client, link); registrar && registrar->status == 200) {
      if (auto date = registrar->domain.Expiration(); date && (!expiry || *date < *expiry)) {
        expiry = *date;
        expiry_from = "registrar";
      }
    }
  }
  if (!expiry) {
    return base::Fail(MakeUnknownError(kNoExpiryPublished, base::Error::New("rdap record has no expiration event")));
  }
  result.expiry = *expiry;
  result.expiry_from = std::move(expiry_from);
  return result;
}

}  // namespace rarada::addon::domainexpiry
