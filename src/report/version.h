// Versions on the wire: the agent's own version as it is sent and shown,
// the User-Agent that names it, and the server's version read from its
// answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rarada::report {

// What is shown and sent in place of a version that cannot be shown safely.
inline constexpr std::string_view kUnreportableVersion = "0.0.0-unreportable";

// A server version: major.minor.patch.
struct ZarnVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend auto operator<=>(const ZarnVersion&, const ZarnVersion&) = default;
  std::string String() const;  // "2.7.0"
};

// `text` trimmed when that is 1 to 64 bytes of printable ASCII (0x20-0x7E),
// else "0.0.0-unreportable": a version from anywhere may go into a header,
// a message or a log line only in this form.
std::string AsciiVersion(std::string_view text);

// "x.y" or "x.y.z", each part 1 to 9 decimal digits (leading zeros allowed,
// a missing patch is 0); nothing else, not even white space, is a version.
std::optional<ZarnVersion> ParseZarnVersion(std::string_view text);

// A built-in minimum: a text that is not x.y.z ends the program at once with
// "report: zarn minimum \"<text>\" is not x.y.z" on standard error.
ZarnVersion MustZarnVersion(std::string_view text);

// AsciiVersion of the build's version: what every request, message and log
// line of the zarn client shows as the agent's version.
std::string AgentVersion();

// "Quorlane-Rarada/<version> (<os>/<arch>)", the platform as "linux/amd64".
std::string UserAgent(std::string_view agent_version, std::string_view platform);
std::string UserAgent();

// The build's commit when it is 1 to 40 hexadecimal digits, else empty (so
// "unknown" is never sent).
std::string HexCommit(std::string_view commit);

}  // namespace rarada::report
