// A program's standard error as a check's error quotes it: trimmed and cut
// to what an event's detail shows, so that a chatty program cannot swell
// the error, its log line or its event.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rarada::exec {

inline constexpr std::size_t kStderrExcerptRunes = 200;

// Trimmed of white space, then at most kStderrExcerptRunes runes and "…".
std::string StderrExcerpt(std::string_view std_err);

}  // namespace rarada::exec
