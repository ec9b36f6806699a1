// Rune classes as sorted, inclusive, non-overlapping code-point ranges,
// generated from the Unicode data by scripts/gen-unicode-tables.
#pragma once

#include <span>

namespace rarada::base::unicode_tables {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// General categories L, M, N, P, S and U+0020 (Go's unicode.IsPrint).
std::span<const RuneRange> PrintRanges();
// The White_Space property (Go's unicode.IsSpace).
std::span<const RuneRange> SpaceRanges();

}  // namespace rarada::base::unicode_tables
