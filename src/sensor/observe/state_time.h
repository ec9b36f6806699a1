// A point in time as state files keep it: whole seconds and nanoseconds,
// never one nanosecond count, so that the zero time (the first instant of
// year 1, UTC) and any year up to 9999 round-trip; with the zone offset the
// time was written in.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {
class JsonWriter;
}

namespace rarada::sensor::observe {

struct Time {
  // 0001-01-01T00:00:00Z in seconds since the Unix epoch.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;           // 0 to 999999999
  std::int32_t offset_seconds = 0;  // east of UTC

  // A value-initialised Time is the zero time.
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  static Time FromWall(base::WallTime t, std::int32_t offset_seconds = 0);
  // The same instant on the system clock; times outside its span (about
  // 1678 to 2262), the zero time among them, are clamped to its ends.
  base::WallTime ToWall() const;
  // This instant moved by `d` (the offset stays).
  Time Add(base::Duration d) const;
};

// Instants are compared; the offsets they were written in are not.
bool operator==(const Time& a, const Time& b);
std::strong_ordering operator<=>(const Time& a, const Time& b);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
// UTC: "0001-01-01T00:00:00Z", "2024-01-02T03:04:05.5+01:00".
std::string FormatTime(const Time& t);
// Any offset, any fraction length (digits past the ninth dropped).
base::Expected<Time> ParseTime(std::string_view text);
// The time as a JSON text.
void WriteTime(base::JsonWriter& w, const Time& t);

}  // namespace rarada::sensor::observe
