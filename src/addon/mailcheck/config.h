// The settings of one mail check and the rules for its credentials: a
// login needs TLS and the password of the check's env, and nothing that
// could break a protocol line.
#pragma once

#include <string>

#include "addon/schema.h"
#include "addon/env.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon::mailcheck {

inline constexpr std::string_view kTlsStartTls = "starttls";
inline constexpr std::string_view kTlsImplicit = "implicit";
inline constexpr std::string_view kTlsNone = "none";
inline constexpr std::string_view kPasswordEnv = "PASSWORD";

struct Config {
  std::string host;
  std::string port;  // as written
  std::string tls_mode = std::string(kTlsStartTls);
  std::string server_name;    // `server_name`, else the host
  std::string expect_banner;  // empty: no banner test
  base::Duration warn_before{0};
  std::string username;  // empty: no login
};

// The parameters of every smtpcheck, imapcheck and popcheck.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Config> ParseConfig(const base::ValueMap& params);

// The first problem of `env` for these settings.
base::Expected<void> ValidateCredentials(const Env& env, const Config& cfg);

}  // namespace rarada::addon::mailcheck
