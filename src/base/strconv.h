// Text to number conversions with Go's strconv grammar and error texts
// ("strconv.ParseInt: parsing \"x\": invalid syntax"), so that parameter
// and flag messages read the same whatever the source of the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {

// Sentinels wrapped by every conversion error: find them with base::Is.
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// An optional sign and decimal digits; nothing is trimmed. With `base` 0
// the text is a Go integer literal instead: a "0b", "0o", "0x" or "0"
// prefix picks the base and '_' may stand between digits.
Expected<std::int64_t> ParseInt64(std::string_view text, int base = 10);

// Decimal digits only: no sign, nothing trimmed.
Expected<std::uint64_t> ParseUint64(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE",
// "false", "False".
Expected<bool> ParseBool(std::string_view text);

// Decimal and hexadecimal (0x...p...) floats, with '_' between digits,
// "inf"/"infinity" with an optional sign and "nan" in any case. Beyond the
// range of a double: ErrRange; an underflow reads as zero, as in Go.
Expected<double> ParseFloat64(std::string_view text);

// Go's strconv.FormatFloat(value, format, -1, 64): the shortest digits
// that read back exactly, laid out by `format`. 'g' (Go's %v) has an
// exponent when it is below -4 or at least 6 ("1.5", "3", "1e+06", "1e-05");
// 'f' never has one ("1000000"); 'e' always ("1.5e+00"). Non-finite values
// read "NaN", "+Inf", "-Inf".
std::string FormatFloat(double value, char format = 'g');

}  // namespace rarada::base
