// RFC 3339 timestamps as this system reads them wherever one arrives (the
// assignment cache, registry answers): any offset, fraction optional.
#pragma once

#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace rarada::base {

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM); digits past the ninth
// of the fraction are dropped. A time outside what WallTime holds fails.
// Errors: `parsing time "<text>": want an RFC 3339 timestamp`,
// `parsing time "<text>": out of range`.
Expected<WallTime> ParseRfc3339(std::string_view text);

}  // namespace rarada::base
