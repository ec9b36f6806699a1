// The wait that a "Retry-After" answer header asks for, in both of its
// forms: whole seconds, or an HTTP date.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/duration.h"

namespace rarada::report {

// No server makes the agent wait longer than this, whatever it asks.
inline constexpr base::Duration kMaxRetryAfter = std::chrono::hours(24);

// Trimmed `value` as decimal seconds (0 or more), else as an HTTP date
// (IMF-fixdate, RFC 850, asctime) giving the time from `now` until it;
// empty, negative, past or unreadable gives 0; anything longer than
// kMaxRetryAfter gives kMaxRetryAfter.
base::Duration ParseRetryAfter(std::string_view value, base::WallTime now);

// One of HTTP's three date forms, in GMT.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace rarada::report
