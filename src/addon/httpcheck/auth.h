// The credentials an HTTP request may carry: the non-secret half read from
// the `with:` map, the secret half only from a zarn-assigned check's env,
// the Authorization header made of them, and the texts that would reveal
// them in a detail.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addon/env.h"
#include "base/error.h"
#include "base/value.h"
#include "net/http.h"
#include "param/declared.h"

namespace rarada::net {
class ClientCertificate;
}

namespace rarada::addon::httpcheck {

struct OAuthConfig {
  std::string token_url{};
  std::string client_id{};
  std::vector<std::string> scopes{};
  std::map<std::string, std::string> params{};  // extra form fields
  std::string client_auth = "basic";          // "basic" or "body"
};

// Told apart once, when the `with:` map is read.
enum class AuthMode { kNone, kBasic, kBearer, kMtls, kOAuthClientCredentials };

// "basic", "bearer", "mtls" or "oauth_client_credentials", as `auth` is
// written; "" for kNone.
std::string_view AuthModeText(AuthMode mode);

struct Auth {
  AuthMode mode = AuthMode::kNone;
  std::string username{};
  std::string client_cert{};  // the PEM chain as written
  OAuthConfig oauth{};
};

// The resolved auth of one request. It has no text form: nothing logs or
// prints it.
struct Credentials {
  AuthMode mode = AuthMode::kNone;
  std::string username{};
  std::string secret{};  // the env value; empty for mtls and without auth
  std::shared_ptr<const net::ClientCertificate> cert{};  // mtls only
};

inline constexpr std::size_t kMaxSecretBytes = 4096;
inline constexpr std::size_t kMaxClientCertBytes = 16384;

base::Expected<Auth> ParseAuth(const param::Declared& params);
base::Expected<OAuthConfig> ParseOAuth(const param::Declared& params);
// A problem without the parameter prefix.
base::Expected<void> CheckCertChain(std::string_view pem);
base::Expected<Credentials> ResolveCredentials(const Env& env, const Auth& auth);
base::Expected<void> CheckSecret(std::string_view name, std::string_view value);
// Sets (replacing) the Authorization header the mode calls for.
void Authorize(net::HttpHeaders& headers, const Credentials& creds, const std::string& access_token);
std::vector<std::string> Echoes(const Credentials& creds, const std::string& access_token);

// Sets `name` to `value`, replacing every field of that name (ASCII
// case-insensitive).
void SetHeader(net::HttpHeaders& headers, const std::string& name, std::string value);
}  // namespace rarada::addon::httpcheck
