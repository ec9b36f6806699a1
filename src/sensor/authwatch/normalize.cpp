#include "sensor/authwatch/normalize.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strconv.h"
#include "net/ip.h"

namespace rarada::sensor::authwatch {
namespace {

constexpr std::size_t kMaxCursorBytes = 2048;
constexpr std::size_t kMaxMessageBytes = 4096;

// Compiled once, at the first journal line that needs one: an agent that
// runs no authentication sensor never holds them.
const RE2& SshFailurePattern() {
  static const RE2 re(
      R"(^Failed (?:password|publickey) for (?:(?:invalid user) )?([^ ]+) from ([0-9A-Fa-f:.]+) port ([0-9]{1,5}) ssh2$)");
  return re;
}
const RE2& SshSuccessPattern() {
  static const RE2 re(
      R"(^Accepted (?:password|publickey) for ([^ ]+) from ([0-9A-Fa-f:.]+) port ([0-9]{1,5}) ssh2(?:: .*)?$)");
  return re;
}
const RE2& SudoFailurePattern() {
  static const RE2 re(R"(^pam_unix\(sudo:auth\): authentication failure;(?: [a-z]+=[^ ;]*)*  user=([^ ;]+)$)");
  return re;
}

std::string_view Field(const Entry& entry, const char* name) {
  auto it = entry.fields.find(name);
  return it == entry.fields.end() ? std::string_view() : std::string_view(it->second);
}

base::Expected<AuthEvent> NormalizeFields(const Entry& entry, const std::string& provider,
                                          const std::map<std::string, std::string>& categories,
                                          std::string_view outcome, std::string_view account,
                                          std::string_view remote) {
  if (outcome != "success" && outcome != "failure") return base::Fail("invalid authentication outcome");
  AuthEvent event{.provider = provider, .outcome = std::string(outcome), .category = "unknown",
                  .prefix = "", .cursor = entry.cursor, .timestamp = entry.timestamp};
  if (account == "root") {
    event.category = "root";
  } else if (auto it = categories.find(std::string(account)); it != categories.end()) {
    event.category = it->second;
  }
  if (provider == "openssh") {
    auto prefix = RedactPrefix(remote);
    if (!prefix) return base::Fail(prefix.error());
    event.prefix = std::move(*prefix);
  }
  return event;
}

bool ValidMessage(std::string_view message) {
  return !message.empty() && message.size() <= kMaxMessageBytes &&
         message.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The adapter's result, or nothing when it does not recognise the entry.
std::optional<base::Expected<AuthEvent>> Debian13Adapter(const Entry& entry, const Adapter& adapter,
                                                         const std::map<std::string, std::string>& categories) {
  const std::string_view message = Field(entry, "MESSAGE");
  const re2::StringPiece text(message.data(), message.size());
  if (Field(entry, "_TRANSPORT") != "syslog") return std::nullopt;
  const std::string_view identifier = Field(entry, "SYSLOG_IDENTIFIER");
  std::string account;
  std::string remote;
  std::string port;
  if (adapter.provider == "sudo") {
    if (identifier != "sudo" || !RE2::FullMatch(text, SudoFailurePattern(), &account)) return std::nullopt;
    return NormalizeFields(entry, adapter.provider, categories, "failure", account, "");
  }
  const std::string_view unit = Field(entry, "_SYSTEMD_UNIT");
  if ((unit != "ssh.service" && unit != "sshd.service") || (identifier != "sshd" && identifier != "sshd-session")) {
    return std::nullopt;
  }
  if (RE2::FullMatch(text, SshFailurePattern(), &account, &remote, &port)) {
    if (!ValidPort(port)) return std::nullopt;
    return NormalizeFields(entry, adapter.provider, categories, "failure", account, remote);
  }
  if (RE2::FullMatch(text, SshSuccessPattern(), &account, &remote, &port) && ValidPort(port)) {
    return NormalizeFields(entry, adapter.provider, categories, "success", account, remote);
  }
  return std::nullopt;
}

base::Expected<AuthEvent> NormalizeDebian13(const Entry& entry, const std::map<std::string, Adapter>& adapters,
                                            const std::map<std::string, std::string>& categories) {
  if (!ValidMessage(Field(entry, "MESSAGE"))) return base::Fail("unsupported Debian 13 authentication message");
  const std::string_view exe = Field(entry, "_EXE");
  for (const auto& [provider, adapter] : adapters) {
    if (adapter.contract != "debian13" || adapter.executable != exe) continue;
    if (auto result = Debian13Adapter(entry, adapter, categories)) return std::move(*result);
  }
  return base::Fail("unsupported Debian 13 authentication evidence");
}

}  // namespace

bool ValidPort(std::string_view port) {
  auto n = base::ParseUint64(port);
  return n && *n >= 1 && *n <= 65535;
}

base::Expected<std::string> RedactPrefix(std::string_view address) {
  auto ip = net::ParseIp(address);
  if (!ip || !ip->zone().empty()) return base::Fail("invalid remote address");
  if (auto v4 = ip->To4()) {
    auto b = v4->bytes();
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  std::array<std::uint8_t, 16> network{};
  std::copy_n(ip->bytes().begin(), 8, network.begin());
  return net::IpAddress::V6(network).String() + "/64";
}

base::Expected<AuthEvent> NormalizeEntry(const Entry& entry, const std::map<std::string, Adapter>& adapters,
                                         const std::map<std::string, std::string>& categories) {
  if (entry.cursor.empty() || entry.cursor.size() > kMaxCursorBytes || entry.timestamp.IsZero()) {
    return base::Fail("invalid journal identity");
  }
  if (Field(entry, "AUTHWATCH_SCHEMA") == "1" && Field(entry, "AUTHWATCH_EVENT") == "authentication") {
    auto it = adapters.find(std::string(Field(entry, "AUTHWATCH_PROVIDER")));
    if (it == adapters.end() || it->second.contract != "structured-v1" || it->second.executable != Field(entry, "_EXE")) {
      return base::Fail("untrusted authentication provider");
    }
    return NormalizeFields(entry, it->first, categories, Field(entry, "AUTHWATCH_OUTCOME"),
                           Field(entry, "AUTHWATCH_ACCOUNT"), Field(entry, "AUTHWATCH_REMOTE"));
  }
  return NormalizeDebian13(entry, adapters, categories);
}

}  // namespace rarada::sensor::authwatch
