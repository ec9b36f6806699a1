#include "sensor/observe/state_time.h"

#include <chrono>
#include <limits>

#include "base/json_writer.h"
#include "base/rfc3339.h"

namespace rarada::sensor::observe {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

Time Time::FromWall(base::WallTime t, std::int32_t offset_seconds) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return Time{seconds, static_cast<std::int32_t>(nanos), offset_seconds};
}

base::WallTime Time::ToWall() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (unix_seconds > kMax) return base::WallTime::max();
  if (unix_seconds < -kMax) return base::WallTime::min();
  return base::WallTime(std::chrono::nanoseconds(unix_seconds * kNanosPerSecond + nanos));
}

Time Time::Add(base::Duration d) const {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::int64_t seconds = unix_seconds + ns / kNanosPerSecond;
  std::int64_t n = nanos + ns % kNanosPerSecond;
  if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    ++seconds;
  } else if (n < 0) {
    n += kNanosPerSecond;
    --seconds;
  }
  return Time{seconds, static_cast<std::int32_t>(n), offset_seconds};
}

bool operator==(const Time& a, const Time& b) { return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos; }

std::strong_ordering operator<=>(const Time& a, const Time& b) {
  if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
  return a.nanos <=> b.nanos;
}

std::string FormatTime(const Time& t) {
  return base::FormatRfc3339Nano(base::Rfc3339Time{t.unix_seconds, t.nanos, t.offset_seconds});
}

base::Expected<Time> ParseTime(std::string_view text) {
  auto parts = base::ParseRfc3339Time(text);
  if (!parts) return base::Fail(parts.error());
  return Time{parts->unix_seconds, parts->nanos, parts->offset_seconds};
}

void WriteTime(base::JsonWriter& w, const Time& t) { w.String(FormatTime(t)); }

}  // namespace rarada::sensor::observe
