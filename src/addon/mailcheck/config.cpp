#include "addon/mailcheck/config.h"

#include <fmt/format.h>

#include <chrono>

#include "addon/schema.h"
#include "param/declared.h"
#include "base/text.h"

namespace rarada::addon::mailcheck {

namespace {

constexpr base::Duration kDefaultWarnBefore = std::chrono::hours(504);

// A CR, LF or NUL would end a protocol line early and let the rest be read
// as a command of its own.
bool BreaksLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "address",
       .summary = "host:port to connect to (port required)",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kHostPort},
      {.name = "tls",
       .summary = "starttls, implicit (TLS from the first byte) or none",
       .required = false,
       .default_value = "starttls",
       .reader = param::Reader::kString},
      {.name = "server_name",
       .summary = "certificate name to verify, when it differs from the host",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "expect_banner",
       .summary = "text the server's greeting must contain",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
      {.name = "warn_before",
       .summary = "certificate time left at which the check turns degraded",
       .required = false,
       .default_value = "504h (21 days)",
       .reader = param::Reader::kDuration},
      {.name = "username",
       .summary = "log in as this user; the password is the check's env PASSWORD",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kString},
  };
  return schema;
}

base::Expected<Config> ParseConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  Config cfg;
  auto address = param::RequiredHostPort(params, "address", "want host:port with a port");
  if (!address) return base::Fail(address.error());
  cfg.host = std::move(address->host);
  cfg.port = std::move(address->port);
  cfg.server_name = cfg.host;

  auto tls = param::String(params, "tls");
  if (tls.err) return base::Fail(tls.err);
  if (tls.present) {
    if (tls.value != kTlsStartTls && tls.value != kTlsImplicit && tls.value != kTlsNone) {
      return base::Fail(fmt::format("param tls: {}, want {}, {} or {}", base::Quote(tls.value), kTlsStartTls,
                                    kTlsImplicit, kTlsNone));
    }
    cfg.tls_mode = tls.value;
  }

  auto server_name = param::String(params, "server_name");
  if (server_name.err) return base::Fail(server_name.err);
  if (!server_name.value.empty()) cfg.server_name = server_name.value;

  auto banner = param::String(params, "expect_banner");
  if (banner.err) return base::Fail(banner.err);
  cfg.expect_banner = banner.value;

  auto warn_before = param::Duration(params, "warn_before");
  if (warn_before.err) return base::Fail(warn_before.err);
  if (warn_before.present && warn_before.value < base::Duration::zero()) {
    return base::Fail("param warn_before: negative");
  }
  cfg.warn_before = warn_before.present ? warn_before.value : kDefaultWarnBefore;

  auto username = param::String(params, "username");
  if (username.err) return base::Fail(username.err);
  if (BreaksLine(username.value)) return base::Fail("param username: contains a line break or NUL");
  cfg.username = username.value;

  if (auto unknown = params.RejectUnknown(); !unknown) {
    return base::Fail(unknown.error());
  }
  return cfg;
}

base::Expected<void> ValidateCredentials(const Env& env, const Config& cfg) {
  const auto& values = env.Plain();
  for (const auto& [name, value] : values) {
    if (name != kPasswordEnv) {
      return base::Fail(fmt::format("env {}: a mail check takes only {}", name, kPasswordEnv));
    }
  }
  auto password = values.find(std::string(kPasswordEnv));
  const bool has_password = password != values.end();
  if (has_password && password->second.empty()) return base::Fail(fmt::format("env {}: empty", kPasswordEnv));
  if (has_password && BreaksLine(password->second)) {
    return base::Fail(fmt::format("env {}: contains a line break or NUL", kPasswordEnv));
  }
  if (!cfg.username.empty() && !has_password) {
    return base::Fail(fmt::format("param username: needs the check's env {}", kPasswordEnv));
  }
  if (!cfg.username.empty() && cfg.tls_mode == kTlsNone) {
    return base::Fail(fmt::format("param username: needs tls {} or {}; credentials are never sent in clear text",
                                  kTlsStartTls, kTlsImplicit));
  }
  if (has_password && cfg.username.empty()) {
    return base::Fail(fmt::format("env {}: needs param username", kPasswordEnv));
  }
  return {};
}

}  // namespace rarada::addon::mailcheck
