// RFC 3339 timestamps as this system reads them wherever one arrives (the
// assignment cache, registry answers): any offset, fraction optional.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM); digits past the ninth
// of the fraction are dropped. A time outside what WallTime holds fails.
// Errors: `parsing time "<text>": want an RFC 3339 timestamp`,
// `parsing time "<text>": out of range`.
Expected<WallTime> ParseRfc3339(std::string_view text);

// A timestamp taken apart, so that times a WallTime cannot hold (it spans
// about 292 years either side of 1970) keep their value: year 1 is
// -62135596800 seconds.
struct Rfc3339Time {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;           // 0 to 999999999
  std::int32_t offset_seconds = 0;  // east of UTC, as the text gave it
};

// The same syntax as ParseRfc3339, over the years 0000 to 9999; fails with
// the same "want an RFC 3339 timestamp" error.
Expected<Rfc3339Time> ParseRfc3339Time(std::string_view text);

// YYYY-MM-DDTHH:MM:SS, a fraction of up to nine digits without trailing
// zeros (none for a whole second), then "Z" for offset 0 or +HH:MM/-HH:MM.
std::string FormatRfc3339Nano(const Rfc3339Time& time);

}  // namespace rarada::base
