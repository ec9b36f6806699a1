// The RFC 3339 timestamps of the cache file: written in the host's local
// offset with the fraction's trailing zeros dropped, read back in any offset.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::assign {

// "2024-01-02T04:04:05.25+01:00"; "Z" when the local offset is zero; no
// fraction when it is zero.
std::string FormatTimestamp(base::WallTime t);

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM); digits past the ninth
// of the fraction are dropped. A time outside what WallTime holds fails.
base::Expected<base::WallTime> ParseTimestamp(std::string_view text);

}  // namespace rarada::assign
