// OAuth 2.0 client-credentials tokens: fetched from the token endpoint
// through the exchange's own transport, cached per token id for the
// lifetime the endpoint states less 30 seconds, and keyed by a digest of
// the settings and the secret so that any change fetches anew.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "addon/httpcheck/auth.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace rarada::net {
class HttpTransport;
}

namespace rarada::addon::httpcheck {

// Never written to disk; one per addon.
class TokenCache {
 public:
  std::optional<std::string> Get(const std::string& id, const std::string& key, base::WallTime now);
  void Put(const std::string& id, base::WallTime now, std::string key, std::string token, base::WallTime expires);
  void Evict(const std::string& id);

 private:
  struct Cached {
    std::string key;
    std::string token;
    base::WallTime expires;
  };
  std::mutex mu_;
  std::map<std::string, Cached> entries_;
};

// The failure of the token endpoint: "OAuth token request failed: <reason>".
struct TokenError {
  std::string reason;
};
base::Error MakeTokenError(std::string reason);

inline constexpr std::size_t kMaxTokenAnswerBytes = 65536;

std::string TokenKey(std::string_view secret, const OAuthConfig& oauth);
// The lifetime to cache a token for from the raw JSON text of
// `expires_in`; 0: do not cache.
base::Duration CacheFor(std::string_view raw);
// The access token and the lifetime to cache it for, a TokenError, or the
// egress guard's ErrBlocked.
base::Expected<std::pair<std::string, base::Duration>> FetchToken(const base::Context& ctx,
                                                                  net::HttpTransport& transport,
                                                                  std::string_view secret, const OAuthConfig& oauth);
// The cached token of `id` while fresh for these settings, else a fetched one.
base::Expected<std::string> Token(TokenCache& cache, base::Clock& clock, const base::Context& ctx,
                                  net::HttpTransport& transport, const std::string& id, std::string_view secret,
                                  const OAuthConfig& oauth);

}  // namespace rarada::addon::httpcheck
