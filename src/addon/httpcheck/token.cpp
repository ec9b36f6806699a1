#include "addon/httpcheck/token.h"

#include <cmath>

#include "addon/assertion/text.h"
#include "guard/blocked.h"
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

// The members of a token answer this check reads, read from the JSON text
// without turning its numbers into doubles, so that any number is valid
// here and `expires_in` keeps the digits the endpoint wrote. A repeated
// member counts with its last value.
class TokenAnswer final : public base::JsonEventSink {
 public:
  // The document is an object or null; anything else is no token answer.
  bool Usable() const { return !top_other_; }
  // access_token or token_type is neither a string nor null.
  bool WrongType() const { return wrong_access_token_ || wrong_token_type_; }

  std::string access_token;
  std::string token_type;
  std::string expires_in;  // the raw JSON text; a string keeps its quotes

  void Null() override { Scalar(Kind::kNull, "null"); }
  void Bool(bool b) override { Scalar(Kind::kOther, b ? "true" : "false"); }
  void Number(std::string_view literal) override { Scalar(Kind::kOther, std::string(literal)); }
  void String(std::string text) override { Scalar(Kind::kString, std::move(text)); }
  void StartObject() override { Open("{}"); }
  void Key(std::string key) override {
    if (depth_ == 1) key_ = std::move(key);
  }
  void EndObject() override { --depth_; }
  void StartArray() override { Open("[]"); }
  void EndArray() override { --depth_; }

 private:
  enum class Kind { kNull, kString, kOther };

  void Open(const char* raw) {
    if (depth_ == 0 && raw[0] != '{') top_other_ = true;
    if (depth_ == 1) Member(Kind::kOther, raw);
    ++depth_;
  }
  void Scalar(Kind kind, std::string text) {
    if (depth_ == 0) {
      top_other_ = kind != Kind::kNull;
    } else if (depth_ == 1) {
      Member(kind, std::move(text));
    }
  }
  void Member(Kind kind, std::string text) {
    if (key_ == "expires_in") {
      expires_in = kind == Kind::kString ? "\"" + text + "\"" : std::move(text);
    } else if (key_ == "access_token") {
      Text(kind, std::move(text), access_token, wrong_access_token_);
    } else if (key_ == "token_type") {
      Text(kind, std::move(text), token_type, wrong_token_type_);
    }
  }
  static void Text(Kind kind, std::string text, std::string& out, bool& wrong) {
    wrong = kind == Kind::kOther;
    out = kind == Kind::kString ? std::move(text) : std::string();
  }

  int depth_ = 0;
  std::string key_;
  bool top_other_ = false;
  bool wrong_access_token_ = false;
  bool wrong_token_type_ = false;
};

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
  TokenAnswer answer;
  if (!base::ParseJsonEvents(response->body, answer) || !answer.Usable() || answer.WrongType()) {
    return base::Fail(MakeTokenError("the response is not JSON"));
  }
  std::string access_token = std::move(answer.access_token);
  const std::string& token_type = answer.token_type;
  const std::string& expires_in = answer.expires_in;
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
