// The duration text: how every duration is read (configuration, flags,
// parameters) and printed (messages, detail texts). One text form across
// the system: "1h0m5.5s", "1.5ms", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr Duration kMaxDuration = Duration(INT64_MAX);
inline constexpr Duration kMinDuration = Duration(INT64_MIN);

// `at` plus `d`, held at the ends of the clock's scale: a deadline or a
// wake-up centuries away stays far away instead of wrapping into the past.
template <class TimePoint>
constexpr TimePoint AddSaturating(TimePoint at, Duration d) {
  using Rep = typename TimePoint::duration;
  const Rep step = std::chrono::duration_cast<Rep>(d);
  if (step > Rep::zero() && at > TimePoint::max() - step) return TimePoint::max();
  if (step < Rep::zero() && at < TimePoint::min() - step) return TimePoint::min();
  return at + step;
}

// Reads "[+-]N<unit>[N<unit>...]" with units ns, us, µs (U+00B5), μs (U+03BC),
// ms, s, m, h; "0" alone is zero. Nothing is trimmed.
Expected<Duration> ParseDuration(std::string_view text);

// "0s"; below one second a single unit ns/µs/ms with decimals; else
// [Nh][Nm]N[.fff]s with every smaller unit present once a larger one is.
std::string FormatDuration(Duration d);

// Rounds to the nearest multiple of `unit` (half away from zero),
// saturating at the extremes instead of overflowing.
Duration RoundDuration(Duration d, Duration unit);

}  // namespace rarada::base
