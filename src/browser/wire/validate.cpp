// The request rules both ends of the socket apply.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/text.h"
#include "browser/wire/wire.h"
#include "net/url.h"

namespace rarada::browser::wire {
namespace {

// An entry that ends in "_" reserves every name that begins with it.
constexpr std::array<std::string_view, 12> kReservedEnvNames = {
    "PATH", "HOME", "TMPDIR", "NODE_", "PLAYWRIGHT_", "PW_", "BROWSERCHECK_", "LD_",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
};

constexpr std::size_t kMaxEnvNameBytes = 64;

// [A-Z_][A-Z0-9_]{0,63}
bool ValidEnvName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEnvNameBytes) return false;
  auto upper = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!upper(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return upper(c) || (c >= '0' && c <= '9'); });
}

bool Reserved(std::string_view name) {
  return std::any_of(kReservedEnvNames.begin(), kReservedEnvNames.end(), [&](std::string_view entry) {
    return entry.ends_with('_') ? name.starts_with(entry) : name == entry;
  });
}

}  // namespace

base::Duration Request::Timeout() const {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000;
  if (timeout_ms > kLimit) return base::kMaxDuration;
  if (timeout_ms < -kLimit) return base::kMinDuration;
  return std::chrono::milliseconds(timeout_ms);
}

base::Expected<void> Request::Validate() const {
  if (script.empty()) return base::Fail("script: required");
  if (script.size() > kMaxScriptBytes) {
    return base::Fail(fmt::format("script: {} bytes, at most {}", script.size(), kMaxScriptBytes));
  }
  if (!base::ValidUtf8(script)) return base::Fail("script: not valid UTF-8");
  if (auto ok = ValidateURL(url); !ok) return ok;
  if (max_steps < 1 || max_steps > kMaxSteps) {
    return base::Fail(fmt::format("max_steps: {}, want 1..{}", max_steps, kMaxSteps));
  }
  if (timeout_ms < 1 || timeout_ms > kMaxTimeoutMS) {
    return base::Fail(fmt::format("timeout: {}, want more than 0 and at most {}", base::FormatDuration(Timeout()),
                                  base::FormatDuration(std::chrono::milliseconds(kMaxTimeoutMS))));
  }
  return ValidateEnv(env);
}

base::Expected<void> ValidateEnv(const EnvMap& env) {
  if (env.size() > kMaxEnvVars) return base::Fail(fmt::format("env: {} variables, at most {}", env.size(), kMaxEnvVars));
  std::size_t total = 0;
  for (const auto& [name, value] : env) {
    if (!ValidEnvName(name)) {
      return base::Fail(fmt::format("env: name {}: want [A-Z_][A-Z0-9_]{{0,63}}", base::Quote(name)));
    }
    if (Reserved(name)) return base::Fail(fmt::format("env: name {} is reserved", name));
    if (value.size() > kMaxEnvValueBytes) {
      return base::Fail(fmt::format("env: {}: {} bytes, at most {}", name, value.size(), kMaxEnvValueBytes));
    }
    if (!base::ValidUtf8(value) || value.find('\0') != std::string::npos) {
      return base::Fail(fmt::format("env: {}: not valid UTF-8 text", name));
    }
    total += name.size() + value.size();
  }
  if (total > kMaxEnvBytes) return base::Fail(fmt::format("env: {} bytes in all, at most {}", total, kMaxEnvBytes));
  return {};
}

base::Expected<void> ValidateURL(std::string_view url) {
  if (url.empty()) return base::Fail("url: required");
  auto parsed = net::ParseUrl(url);
  if (!parsed) return base::Fail(base::Wrap("url", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Fail(fmt::format("url: scheme {}, want http or https", base::Quote(parsed->scheme)));
  }
  if (parsed->Hostname().empty()) {
    // User information may hold a password: the text names the URL without it.
    const std::string shown = parsed->has_user ? parsed->Redacted() : std::string(url);
    return base::Fail(fmt::format("url: no host in {}", base::Quote(shown)));
  }
  return {};
}

}  // namespace rarada::browser::wire
