#include "addon/httpcheck/token.h"

#include <cmath>

#include "addon/assertion/text.h"
#include "addon/guard/blocked.h"
#include "addon/httpcheck/failure.h"
#include "base/hash.h"
#include "base/json_reader.h"
#include "base/strconv.h"
#include "base/text.h"
#include "net/http.h"
#include "net/url.h"

namespace rarada::addon::httpcheck {

namespace {

constexpr double kMaxLifetimeSeconds = 31536000;
constexpr auto kEarly = std::chrono::seconds(30);

void Field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// A member's JSON text as it was written: a number as it reads back, a
// string quoted.
std::string RawText(const base::Value& value) {
  switch (value.kind()) {
    case base::Value::Kind::kNull:
      return "null";
    case base::Value::Kind::kBool:
      return value.AsBool() ? "true" : "false";
    case base::Value::Kind::kInt:
      return std::to_string(value.AsInt());
    case base::Value::Kind::kFloat:
      return base::FormatFloat(value.AsFloat());
    case base::Value::Kind::kString:
      return "\"" + value.AsString() + "\"";
    default:
      return "{}";
  }
}

}  // namespace

base::Error MakeTokenError(std::string reason) {
  std::string text = "OAuth token request failed: " + reason;
  return base::Error::Typed(std::move(text), TokenError{std::move(reason)});
}

std::optional<std::string> TokenCache::Get(const std::string& id, const std::string& key, base::WallTime now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.key == key && now < it->second.expires) return it->second.token;
  entries_.erase(it);
  return std::nullopt;
}

void TokenCache::Put(const std::string& id, base::WallTime now, std::string key, std::string token,
                     base::WallTime expires) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires <= now; });
  entries_[id] = Cached{std::move(key), std::move(token), expires};
}

void TokenCache::Evict(const std::string& id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::string TokenKey(std::string_view secret, const OAuthConfig& oauth) {
  std::string text;
  Field(text, oauth.token_url);
  Field(text, oauth.client_id);
  Field(text, oauth.client_auth);
  Field(text, base::Join(oauth.scopes, " "));
  for (const auto& [key, value] : oauth.params) {  // a std::map: sorted by bytes
    Field(text, key);
    Field(text, value);
  }
  Field(text, secret);
  return base::Sha256Hex(text);
}

base::Duration CacheFor(std::string_view raw) {
  if (raw.empty()) return base::Duration::zero();
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  auto seconds = base::ParseFloat64(raw);
  if (!seconds || std::isnan(*seconds) || *seconds <= 0 || *seconds > kMaxLifetimeSeconds) {
    return base::Duration::zero();
  }
  auto lifetime = base::Duration(static_cast<std::int64_t>(*seconds * 1e9));
  if (lifetime > kEarly) return lifetime - kEarly;
  return base::Duration::zero();
}

base::Expected<std::pair<std::string, base::Duration>> FetchToken(const base::Context& ctx,
                                                                  net::HttpTransport& transport,
                                                                  std::string_view secret, const OAuthConfig& oauth) {
  std::vector<std::pair<std::string, std::string>> form(oauth.params.begin(), oauth.params.end());
  form.emplace_back("grant_type", "client_credentials");
  if (!oauth.scopes.empty()) form.emplace_back("scope", base::Join(oauth.scopes, " "));
  if (oauth.client_auth == "body") {
    form.emplace_back("client_id", oauth.client_id);
    form.emplace_back("client_secret", std::string(secret));
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = oauth.token_url;
  request.body = net::EncodeForm(std::move(form));
  request.max_body_bytes = kMaxTokenAnswerBytes;
  if (!net::ParseUrl(request.url)) return base::Fail(MakeTokenError("the token URL could not be requested"));
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (oauth.client_auth == "basic") {
    // RFC 6749, section 2.3.1: each half form-encoded first.
    std::string pair = net::QueryEscape(oauth.client_id) + ":" + net::QueryEscape(secret);
    request.headers.emplace_back("Authorization", "Basic " + base::Base64Encode(pair));
  }

  auto response = transport.RoundTrip(ctx, request);
  if (!response) {
    if (base::Is(response.error(), guard::ErrBlocked())) return base::Fail(guard::ErrBlocked());
    return base::Fail(MakeTokenError(RequestFailure(response.error())));
  }
  if (response->body_error) return base::Fail(MakeTokenError("the response could not be read"));
  if (response->status < 200 || response->status > 299) {
    return base::Fail(MakeTokenError("status " + std::to_string(response->status)));
  }
  auto doc = base::ParseJsonValue(response->body);
  if (!doc || !(doc->IsMap() || doc->IsNull())) return base::Fail(MakeTokenError("the response is not JSON"));
  std::string access_token;
  std::string token_type;
  std::string expires_in;
  if (doc->IsMap()) {
    const base::ValueMap& members = doc->AsMap();
    for (auto [name, out] : {std::pair<const char*, std::string*>{"access_token", &access_token},
                             std::pair<const char*, std::string*>{"token_type", &token_type}}) {
      auto it = members.find(name);
      if (it == members.end() || it->second.IsNull()) continue;
      if (!it->second.IsString()) return base::Fail(MakeTokenError("the response is not JSON"));
      *out = it->second.AsString();
    }
    if (auto it = members.find("expires_in"); it != members.end()) expires_in = RawText(it->second);
  }
  if (access_token.empty()) return base::Fail(MakeTokenError("the response has no access_token"));
  if (access_token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Fail(MakeTokenError("the access_token contains a line break or NUL"));
  }
  if (!token_type.empty() && base::AsciiLower(token_type) != "bearer") {
    return base::Fail(MakeTokenError("token_type " + assertion::QuoteSeen(token_type) + ", want bearer"));
  }
  return std::pair{std::move(access_token), CacheFor(expires_in)};
}

base::Expected<std::string> Token(TokenCache& cache, base::Clock& clock, const base::Context& ctx,
                                  net::HttpTransport& transport, const std::string& id, std::string_view secret,
                                  const OAuthConfig& oauth) {
  base::WallTime now = clock.Now();
  std::string key = TokenKey(secret, oauth);
  if (auto hit = cache.Get(id, key, now)) return *hit;
  auto fetched = FetchToken(ctx, transport, secret, oauth);
  if (!fetched) return base::Fail(fetched.error());
  if (fetched->second > base::Duration::zero()) {
    cache.Put(id, now, std::move(key), fetched->first,
              now + std::chrono::duration_cast<base::WallTime::duration>(fetched->second));
  }
  return std::move(fetched->first);
}

}  // namespace rarada::addon::httpcheck
