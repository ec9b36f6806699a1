// The records that cross the browser runner's unix socket: one Request line
// from the agent's browser check, one Response line back. Both sides check
// a request and bound an answer with the same rules here, and the run-id
// rule and the artifact kinds are fixed here for the runner's artifact store
// and the agent's uploader alike. Everything is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {
class JsonWriter;
}

namespace rarada::browser::wire {

// Outcomes of a run.
inline constexpr std::string_view kOutcomeUp = "up";
inline constexpr std::string_view kOutcomeDown = "down";
inline constexpr std::string_view kOutcomeError = "error";
// Statuses of a step.
inline constexpr std::string_view kStepUp = "up";
inline constexpr std::string_view kStepDown = "down";
inline constexpr std::string_view kStepSkipped = "skipped";

// Request bounds.
inline constexpr std::size_t kMaxScriptBytes = 262144;
inline constexpr std::int64_t kMaxSteps = 20;
inline constexpr std::int64_t kMaxTimeoutMS = 120000;
inline constexpr std::size_t kMaxEnvVars = 50;
inline constexpr std::size_t kMaxEnvValueBytes = 4096;
inline constexpr std::size_t kMaxEnvBytes = 32768;
// Answer bounds.
inline constexpr std::size_t kMaxStepNameBytes = 128;
inline constexpr std::size_t kMaxErrorBytes = 512;

// Each writer of an answer spells some bytes of a text as six-character \u
// escapes: the runner's writer <, > and & (and invalid UTF-8 as \ufffd),
// the sandbox's reporter (JSON.stringify) every control byte. So a text may
// take six times its bytes. The largest answer within the bounds above,
// every text at its longest and fully escaped, with generous room for keys,
// statuses, numbers, vitals, the run id and the three artifacts; it bounds
// the answer line here and the sandbox's "result.json" in the runner alike:
inline constexpr std::size_t kEscapeGrowth = 6;
inline constexpr std::size_t kWorstAnswerBytes =
    kMaxSteps * ((kMaxStepNameBytes + kMaxErrorBytes) * kEscapeGrowth + 128) + kMaxErrorBytes * kEscapeGrowth +
    1024;
// The most an answer line may take, newline included: room for any legal
// answer, so a reader with this cap never refuses one.
inline constexpr std::size_t kMaxResponseLine = 131072;
static_assert(kMaxResponseLine >= kWorstAnswerBytes + 1);

using EnvMap = std::map<std::string, std::string>;

struct Request {
  std::string url{};
  std::string script{};
  std::int64_t max_steps = 0;
  std::int64_t timeout_ms = 0;
  EnvMap env{};  // left out of the line when empty

  // timeout_ms as a duration, held at the ends of the duration's range.
  base::Duration Timeout() const;
  // The first failure among script, url, max_steps, timeout and env.
  base::Expected<void> Validate() const;
};

struct Step {
  std::string name{};
  std::string status{};
  std::int64_t ms = 0;
  std::string error{};  // left out when empty
};

// Each value null (empty) when not measured.
struct Vitals {
  std::optional<double> lcp_ms{};
  std::optional<double> cls{};
  std::optional<double> inp_ms{};
};

struct Artifact {
  std::string kind{};
  std::int64_t bytes = 0;
  std::string sha256{};
};

struct Response {
  std::string outcome{};
  std::vector<Step> steps{};  // left out when empty
  std::int64_t total_ms = 0;
  std::string error{};   // left out when empty
  std::string run_id{};  // left out when empty
  std::optional<Vitals> vitals{};
  std::vector<Artifact> artifacts{};  // left out when empty

  // Bounds the answer in place to a request's max_steps: steps cut to
  // max_steps, texts cut, times clipped at 0, a malformed run id and the
  // artifacts that cannot be reached without it dropped, out-of-range
  // vitals nulled, invalid or repeated artifacts dropped, an unknown outcome
  // made "error", and the outcome kept consistent with the steps. Never
  // fails.
  void Normalize(std::int64_t max_steps);
};

// The first failure of a variable map: more than 50 variables, a name that
// is not [A-Z_][A-Z0-9_]{0,63} or is reserved, a value over 4096 bytes or
// not UTF-8 text without NUL, more than 32768 bytes in all.
base::Expected<void> ValidateEnv(const EnvMap& env);
// The failure of a start URL: empty, unparsable, not http(s), no host.
base::Expected<void> ValidateURL(std::string_view url);
// Whether a text names a run: "bc-" and 24 lower-case hexadecimal digits.
// Such an id never holds a path separator or "..".
bool ValidRunID(std::string_view run_id);
// At most n bytes of `text`, cut back over UTF-8 continuation bytes so a
// character is never split.
std::string_view Truncate(std::string_view text, std::size_t n);

// The artifact kinds, in their order.
inline constexpr std::array<std::string_view, 3> kArtifactKinds = {"screenshot", "video", "trace"};
// The file a kind is kept in ("screenshot.png", "video.webm", "trace.zip"),
// or nothing for an unknown kind.
std::optional<std::string_view> ArtifactFile(std::string_view kind);
// The largest file of a kind: 5 MiB for a screenshot, 50 MiB otherwise.
std::int64_t ArtifactCap(std::string_view kind);

// One record as its line: compact JSON, then "\n". Fails only on a value
// JSON cannot hold (a non-finite vital).
base::Expected<std::string> EncodeLine(const Request& request);
base::Expected<std::string> EncodeLine(const Response& response);
// One record from its JSON (white space, a final newline included, around
// it); unknown keys are ignored, a null leaves a field empty.
base::Expected<Request> DecodeRequest(std::string_view json);
base::Expected<Response> DecodeResponse(std::string_view json);

// The parts of an answer as they are written inside another record.
void Write(base::JsonWriter& w, const Step& step);
void Write(base::JsonWriter& w, const Vitals& vitals);
void Write(base::JsonWriter& w, const Artifact& artifact);

}  // namespace rarada::browser::wire
