#include "addon/httpcheck/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "param/declared.h"
#include "base/hash.h"
#include "base/text.h"
#include "net/client_certificate.h"
#include "net/pem.h"
#include "net/url.h"
#include "net/x509.h"

namespace rarada::addon::httpcheck {

namespace {

struct ModeText {
  AuthMode mode;
  std::string_view text;
};

constexpr std::array<ModeText, 4> kModes = {{{AuthMode::kBasic, "basic"},
                                             {AuthMode::kBearer, "bearer"},
                                             {AuthMode::kMtls, "mtls"},
                                             {AuthMode::kOAuthClientCredentials, "oauth_client_credentials"}}};

struct ModeParams {
  AuthMode mode;
  std::vector<std::string_view> keys;
};

const std::vector<ModeParams>& ParamsByMode() {
  static const std::vector<ModeParams> table = {
      {AuthMode::kBasic, {"auth_username"}},
      {AuthMode::kMtls, {"client_cert"}},
      {AuthMode::kOAuthClientCredentials,
       {"oauth_token_url", "oauth_client_id", "oauth_scopes", "oauth_params", "oauth_client_auth"}},
  };
  return table;
}

std::string_view AuthEnv(AuthMode mode) {
  switch (mode) {
    case AuthMode::kBasic: return "PASSWORD";
    case AuthMode::kBearer: return "TOKEN";
    case AuthMode::kMtls: return "CLIENT_KEY";
    case AuthMode::kOAuthClientCredentials: return "CLIENT_SECRET";
    case AuthMode::kNone: break;
  }
  return "";
}

bool HasAny(std::string_view text, std::string_view bytes) {
  return std::any_of(text.begin(), text.end(), [&](char c) { return bytes.find(c) != std::string_view::npos; });
}

constexpr std::string_view kBreakOrNul("\r\n\0", 3);

std::string ModesText() {
  std::string out;
  for (const ModeText& mode : kModes) {
    if (!out.empty()) out += ", ";
    out += mode.text;
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view AuthModeText(AuthMode mode) {
  for (const ModeText& known : kModes) {
    if (known.mode == mode) return known.text;
  }
  return "";
}

void SetHeader(net::HttpHeaders& headers, const std::string& name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return base::AsciiLower(field.first) == base::AsciiLower(name); });
  headers.emplace_back(name, std::move(value));
}

base::Expected<void> CheckCertChain(std::string_view pem) {
  if (pem.empty()) return base::Fail("required with auth mtls");
  if (pem.size() > kMaxClientCertBytes) return base::Fail(fmt::format("longer than {} bytes", kMaxClientCertBytes));
  std::string_view rest = pem;
  int count = 0;
  while (auto block = net::DecodePem(rest)) {
    ++count;
    if (block->block.type != "CERTIFICATE") {
      return base::Fail(fmt::format("a {} block; want only CERTIFICATE blocks", block->block.type));
    }
    if (auto cert = net::Certificate::Parse(block->block.bytes); !cert) {
      return base::Fail(base::Errorf("certificate {}: {}", count, cert.error()));
    }
    rest = block->rest;
  }
  if (count == 0) return base::Fail("no PEM certificate");
  if (!std::all_of(rest.begin(), rest.end(), IsSpace)) return base::Fail("text after the last certificate");
  return {};
}

base::Expected<OAuthConfig> ParseOAuth(const param::Declared& params) {
  OAuthConfig oauth;
  auto url = param::String(params, "oauth_token_url");
  if (url.err) return base::Fail(url.err);
  if (url.value.empty()) return base::Fail("param oauth_token_url: required with auth oauth_client_credentials");
  auto parsed = net::ParseUrl(url.value);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return base::Fail("param oauth_token_url: want an absolute http or https URL");
  }
  if (parsed->has_user) {
    return base::Fail("param oauth_token_url: carries credentials; the secret belongs in env CLIENT_SECRET");
  }
  oauth.token_url = url.value;

  auto id = param::String(params, "oauth_client_id");
  if (id.err) return base::Fail(id.err);
  if (id.value.empty()) return base::Fail("param oauth_client_id: required with auth oauth_client_credentials");
  oauth.client_id = id.value;

  auto scopes = param::StringList(params, "oauth_scopes");
  if (scopes.err) return base::Fail(scopes.err);
  for (const std::string& scope : scopes.value) {
    if (scope.empty() || HasAny(scope, std::string_view(" \t\r\n\0", 5))) {
      return base::Fail(fmt::format("param oauth_scopes: {} is not a single scope token", base::Quote(scope)));
    }
  }
  oauth.scopes = scopes.value;

  auto extra = param::StringMap(params, "oauth_params");
  if (extra.err) return base::Fail(extra.err);
  for (const auto& [key, value] : extra.value) {
    std::string lower = base::AsciiLower(key);
    if (lower == "grant_type" || lower == "client_id" || lower == "client_secret" || lower == "scope") {
      return base::Fail(fmt::format("param oauth_params.{}: reserved; the token request sets it", key));
    }
  }
  oauth.params = extra.value;

  auto client_auth = param::String(params, "oauth_client_auth");
  if (client_auth.err) return base::Fail(client_auth.err);
  if (client_auth.present) {
    if (client_auth.value != "basic" && client_auth.value != "body") {
      return base::Fail(fmt::format("param oauth_client_auth: {}, want {} or {}", base::Quote(client_auth.value),
                                    "basic", "body"));
    }
    oauth.client_auth = client_auth.value;
  }
  return oauth;
}

base::Expected<Auth> ParseAuth(const param::Declared& params) {
  Auth auth;
  auto mode = param::String(params, "auth");
  if (mode.err) return base::Fail(mode.err);
  if (!mode.value.empty()) {
    auto known = std::find_if(kModes.begin(), kModes.end(), [&](const ModeText& m) { return m.text == mode.value; });
    if (known == kModes.end()) {
      return base::Fail(fmt::format("param auth: {}, want one of {}", base::Quote(mode.value), ModesText()));
    }
    auth.mode = known->mode;
  }
  for (const ModeParams& row : ParamsByMode()) {
    if (row.mode == auth.mode) continue;
    for (std::string_view key : row.keys) {
      auto found = params.Find(key);
      if (!found) return base::Fail(found.error());
      if (*found != nullptr) return base::Fail(fmt::format("param {}: only with auth {}", key, AuthModeText(row.mode)));
    }
  }
  if (auth.mode == AuthMode::kBasic) {
    auto user = param::String(params, "auth_username");
    if (user.err) return base::Fail(user.err);
    if (user.value.empty()) return base::Fail("param auth_username: required with auth basic");
    if (HasAny(user.value, std::string_view(":\r\n\0", 4))) {
      return base::Fail("param auth_username: contains a colon, a line break or NUL");
    }
    auth.username = user.value;
  } else if (auth.mode == AuthMode::kMtls) {
    auto cert = param::String(params, "client_cert");
    if (cert.err) return base::Fail(cert.err);
    if (auto ok = CheckCertChain(cert.value); !ok) return base::Fail(base::Errorf("param client_cert: {}", ok.error()));
    auth.client_cert = cert.value;
  } else if (auth.mode == AuthMode::kOAuthClientCredentials) {
    auto oauth = ParseOAuth(params);
    if (!oauth) return base::Fail(oauth.error());
    auth.oauth = std::move(*oauth);
  }
  return auth;
}

base::Expected<void> CheckSecret(std::string_view name, std::string_view value) {
  if (value.empty()) return base::Fail(fmt::format("env {}: empty", name));
  if (value.size() > kMaxSecretBytes) return base::Fail(fmt::format("env {}: longer than {} bytes", name, kMaxSecretBytes));
  bool key = name == "CLIENT_KEY";
  if (HasAny(value, key ? std::string_view("\0", 1) : kBreakOrNul)) {
    return base::Fail(fmt::format("env {}: contains {}", name, key ? "NUL" : "a line break or NUL"));
  }
  return {};
}

base::Expected<Credentials> ResolveCredentials(const Env& env, const Auth& auth) {
  std::string_view wanted = AuthEnv(auth.mode);
  // Env's map is ordered by name already.
  for (const auto& [name, value] : env.Plain()) {
    if (name == wanted) continue;
    if (auth.mode == AuthMode::kNone) {
      return base::Fail(fmt::format("env {}: an httpcheck takes env only with param auth", name));
    }
    return base::Fail(
        fmt::format("env {}: an httpcheck with auth {} takes only {}", name, AuthModeText(auth.mode), wanted));
  }
  Credentials creds;
  if (auth.mode == AuthMode::kNone) return creds;
  auto found = env.Plain().find(std::string(wanted));
  if (found == env.Plain().end()) {
    return base::Fail(fmt::format("param auth: {} needs env {}, which only a zarn-assigned check carries",
                                  AuthModeText(auth.mode), wanted));
  }
  if (auto ok = CheckSecret(wanted, found->second); !ok) return base::Fail(ok.error());
  creds.mode = auth.mode;
  if (auth.mode == AuthMode::kMtls) {
    auto cert = net::ClientCertificate::FromPem(auth.client_cert, found->second);
    if (!cert) return base::Fail(fmt::format("env {}: not a PEM private key matching client_cert", wanted));
    creds.cert = std::make_shared<const net::ClientCertificate>(std::move(*cert));
    return creds;
  }
  if (auth.mode == AuthMode::kBasic) creds.username = auth.username;
  creds.secret = found->second;
  return creds;
}

void Authorize(net::HttpHeaders& headers, const Credentials& creds, const std::string& access_token) {
  if (creds.mode == AuthMode::kBasic) {
    SetHeader(headers, "Authorization", "Basic " + base::Base64Encode(creds.username + ":" + creds.secret));
  } else if (creds.mode == AuthMode::kBearer) {
    SetHeader(headers, "Authorization", "Bearer " + creds.secret);
  } else if (creds.mode == AuthMode::kOAuthClientCredentials) {
    SetHeader(headers, "Authorization", "Bearer " + access_token);
  }
}

std::vector<std::string> Echoes(const Credentials& creds, const std::string& access_token) {
  std::vector<std::string> out;
  if (!creds.secret.empty()) out.push_back(creds.secret);
  if (!access_token.empty()) out.push_back(access_token);
  if (creds.mode == AuthMode::kBasic) out.push_back(base::Base64Encode(creds.username + ":" + creds.secret));
  return out;
}

}  // namespace rarada::addon::httpcheck
