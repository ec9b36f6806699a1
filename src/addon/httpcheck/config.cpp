#include "addon/httpcheck/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "param/declared.h"
#include "net/http1_response.h"

namespace rarada::addon::httpcheck {

namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "url", .summary = "absolute URL to request", .required = true, .reader = param::Reader::kString},
      {.name = "method", .summary = "HTTP method", .default_value = "GET", .reader = param::Reader::kString},
      {.name = "headers", .summary = "request headers", .reader = param::Reader::kStringMap},
      {.name = "body", .summary = "request body", .reader = param::Reader::kString},
      {.name = "expect_status",
       .summary = "acceptable status codes",
       .default_value = "200",
       .reader = param::Reader::kIntList},
      {.name = "body_matches", .summary = "regexp the body must match", .reader = param::Reader::kString},
      {.name = "max_ttfb",
       .summary = "time to first byte above which the check is degraded",
       .reader = param::Reader::kDuration},
      {.name = "follow_redirects",
       .summary = "follow 3xx responses",
       .default_value = "true",
       .reader = param::Reader::kBool},
      {.name = "assertions",
       .summary = "up to 20 checks of status, a header, a JSONPath, response_time_ms or body_sha256 that must all "
                  "hold",
       .reader = param::Reader::kValue},
      {.name = "auth",
       .summary = "basic, bearer, mtls or oauth_client_credentials; the secret is the check's env PASSWORD, TOKEN, "
                  "CLIENT_KEY or CLIENT_SECRET",
       .reader = param::Reader::kString},
      {.name = "auth_username", .summary = "basic authentication's user", .reader = param::Reader::kString},
      {.name = "client_cert", .summary = "mtls client certificate chain, PEM", .reader = param::Reader::kString},
      {.name = "oauth_token_url",
       .summary = "OAuth client-credentials token endpoint",
       .reader = param::Reader::kString},
      {.name = "oauth_client_id", .summary = "OAuth client ID", .reader = param::Reader::kString},
      {.name = "oauth_scopes", .summary = "OAuth scopes to request", .reader = param::Reader::kStringList},
      {.name = "oauth_params",
       .summary = "extra token request form fields, such as audience",
       .reader = param::Reader::kStringMap},
      {.name = "oauth_client_auth",
       .summary = "how the client secret is sent: basic or body",
       .default_value = "basic",
       .reader = param::Reader::kString},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto url = param::String(params, "url");
  if (url.err) return base::Fail(url.err);
  if (url.value.empty()) return base::Fail("param url: required");
  cfg.url = url.value;

  auto method = param::String(params, "method");
  if (method.err) return base::Fail(method.err);
  if (method.present) cfg.method = Upper(method.value);

  auto body = param::String(params, "body");
  if (body.err) return base::Fail(body.err);
  cfg.body = body.value;

  auto headers = param::StringMap(params, "headers");
  if (headers.err) return base::Fail(headers.err);
  cfg.headers = headers.value;

  auto assertions_of = params.For("assertions", param::Reader::kValue);
  if (!assertions_of) return base::Fail(assertions_of.error());
  auto assertions = assertion::ParseAssertions(**assertions_of);
  if (!assertions) return base::Fail(assertions.error());
  cfg.assertions = std::move(*assertions);

  auto expect = param::IntList(params, "expect_status");
  if (expect.err) return base::Fail(expect.err);
  if (expect.present) {
    if (expect.value.empty()) return base::Fail("param expect_status: empty");
    cfg.expect_status = expect.value;
  } else if (std::none_of(cfg.assertions.begin(), cfg.assertions.end(),
                          [](const assertion::Assertion& a) { return a.target == "status"; })) {
    cfg.expect_status = {200};
  }

  auto matches = param::String(params, "body_matches");
  if (matches.err) return base::Fail(matches.err);
  if (!matches.value.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(matches.value, options);
    if (!re->ok()) return base::Fail("param body_matches: " + re->error());
    cfg.body_matches = std::move(re);
  }

  auto ttfb = param::Duration(params, "max_ttfb");
  if (ttfb.err) return base::Fail(ttfb.err);
  if (ttfb.present && ttfb.value < base::Duration::zero()) return base::Fail("param max_ttfb: negative");
  cfg.max_ttfb = ttfb.value;

  auto follow = param::Bool(params, "follow_redirects");
  if (follow.err) return base::Fail(follow.err);
  if (follow.present) cfg.follow_redirects = follow.value;

  auto auth = ParseAuth(params);
  if (!auth) return base::Fail(auth.error());
  cfg.auth = std::move(*auth);

  if (cfg.auth.mode != AuthMode::kNone && cfg.auth.mode != AuthMode::kMtls) {
    for (const auto& [name, value] : cfg.headers) {
      if (net::CanonicalHeaderKey(name) == "Authorization") {
        return base::Fail("param headers: Authorization is set by auth " + std::string(AuthModeText(cfg.auth.mode)));
      }
    }
  }
  if (auto ok = params.RejectUnknown(); !ok) {
    return base::Fail(ok.error());
  }
  return cfg;
}

}  // namespace rarada::addon::httpcheck
