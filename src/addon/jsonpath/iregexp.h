// I-Regexp (RFC 9485), the interoperable regular expressions of JSONPath's
// match() and search(), translated to RE2 so that they run in linear time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace rarada::addon::jsonpath {

// The RE2 pattern that matches exactly what the I-Regexp `pattern` matches
// (for example "." becomes "[^\n\r]"), or why `pattern` is not I-Regexp.
base::Expected<std::string> TranslateIRegexp(std::string_view pattern);

// The compiled form of an I-Regexp, or none when it is not valid I-Regexp
// (or RE2 cannot hold it, such as a repeat count above 1000).
std::shared_ptr<const re2::RE2> CompileIRegexp(std::string_view pattern);

// The whole of `text` (match()) or some part of it (search()) matches.
bool IRegexpMatches(const re2::RE2& re, std::string_view text, bool whole);

}  // namespace rarada::addon::jsonpath
