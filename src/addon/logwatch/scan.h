// One run's read of the log: where to start (resume, rotation, cold start),
// the bounded window, and the matching lines in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "addon/logwatch/config.h"
#include "addon/logwatch/state.h"
#include "base/error.h"

namespace rarada::addon::logwatch {

// The head fingerprint covers at most this many leading bytes.
inline constexpr std::int64_t kHeadBytes = 4096;
// An unterminated line is searched at most this much at a time.
inline constexpr std::int64_t kMaxPiece = 1 << 20;

struct Plan {
  std::int64_t start = 0;
  bool cold_start = false;
  bool rotated = false;
};

struct Window {
  std::string bytes;
  std::int64_t skipped = 0;
};

struct LineCount {
  std::int64_t lines = 0;
  std::int64_t matches = 0;
  std::int64_t consumed = 0;
};

struct Outcome {
  std::int64_t lines = 0;
  std::int64_t matches = 0;
  std::int64_t consumed = 0;
  std::int64_t skipped = 0;
  bool rotated = false;
  bool cold_start = false;
};

// Lower-case hex SHA-256 of the first `n` bytes: "read head: ...".
base::Expected<std::string> HeadHash(int fd, std::int64_t n);

// `state` empty: no usable state, a cold start.
base::Expected<Plan> PlanScan(int fd, std::int64_t size, const std::optional<State>& state,
                              std::int64_t initial_tail);

// The bytes from `start` up to `max_bytes` of them, read at their offset;
// a short read fails with "read <path>: ...".
base::Expected<Window> ReadWindow(int fd, const std::string& path, std::int64_t start, std::int64_t size,
                                  std::int64_t max_bytes);

// A window cut short by max_bytes with nothing consumed yet must still
// move the offset, or the check would read the same window for ever.
bool MustForceProgress(bool cut_short, std::int64_t position);

LineCount CountLines(std::string_view window, const re2::RE2& pattern, bool cut_short);

// The whole read of one run; `state_path` empty keeps no state. Errors
// read "logwatch: ..." (the head, the window, the state write).
base::Expected<Outcome> Scan(int fd, std::int64_t size, const std::string& state_path, const Config& cfg);

}  // namespace rarada::addon::logwatch
