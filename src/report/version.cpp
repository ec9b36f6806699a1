#include "report/version.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "base/text.h"
#include "buildinfo/buildinfo.h"

namespace rarada::report {

namespace {

constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::size_t kMaxPartDigits = 9;
constexpr std::size_t kMaxCommitChars = 40;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to 9 digits at the front of `text` into `out`; the rest stays.
bool TakePart(std::string_view& text, std::uint32_t& out) {
  std::size_t n = 0;
  std::uint32_t value = 0;
  while (n < text.size() && IsDigit(text[n])) {
    if (n == kMaxPartDigits) return false;
    value = value * 10 + static_cast<std::uint32_t>(text[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  out = value;
  text.remove_prefix(n);
  return true;
}

bool TakeDot(std::string_view& text) {
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string ZarnVersion::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::string AsciiVersion(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed.size() > kMaxVersionBytes) return std::string(kUnreportableVersion);
  for (char c : trimmed) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return std::string(kUnreportableVersion);
  }
  return std::string(trimmed);
}

std::optional<ZarnVersion> ParseZarnVersion(std::string_view text) {
  ZarnVersion v;
  if (!TakePart(text, v.major) || !TakeDot(text) || !TakePart(text, v.minor)) return std::nullopt;
  if (text.empty()) return v;
  if (!TakeDot(text) || !TakePart(text, v.patch) || !text.empty()) return std::nullopt;
  return v;
}

ZarnVersion MustZarnVersion(std::string_view text) {
  auto v = ParseZarnVersion(text);
  if (!v) {
    std::string line = fmt::format("report: zarn minimum {} is not x.y.z\n", base::Quote(text));
    std::fputs(line.c_str(), stderr);
    std::abort();
  }
  return *v;
}

std::string AgentVersion() { return AsciiVersion(buildinfo::Version()); }

std::string UserAgent(std::string_view agent_version, std::string_view platform) {
  return fmt::format("Quorlane-Rarada/{} ({})", agent_version, platform);
}

std::string UserAgent() { return UserAgent(AgentVersion(), buildinfo::Platform()); }

std::string HexCommit(std::string_view commit) {
  if (commit.empty() || commit.size() > kMaxCommitChars) return "";
  for (char c : commit) {
    bool hex = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
  }
  return std::string(commit);
}

}  // namespace rarada::report
