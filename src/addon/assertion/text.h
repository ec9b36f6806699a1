// The small text rules of response assertions, shared with the checks that
// quote what an answer held: rendering a JSON node, reading a number,
// hiding secrets, cutting a seen text for a detail, and header names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/jsonpath/document.h"

namespace rarada::addon::assertion {

// A number in plain decimal (shortest text that reads back, no exponent), a
// string as it is, anything else as compact JSON with sorted member names.
std::string RenderNode(jsonpath::Node node);

// White space around it removed, a decimal or hexadecimal float; an
// infinite or NaN result (an overflowing exponent too) is not a number.
std::optional<double> ParseNumber(std::string_view text);

// Every non-empty secret replaced by "[redacted]" in each written form a
// detail can show it in (escaped as this renderer and others write it, and
// percent-encoded), in one longest-first pass.
std::string RedactAll(std::string_view text, const std::vector<std::string>& secrets);

// A seen text as a detail quotes it: cut to 64 bytes at a character
// boundary and followed by "…" when longer, then quoted as %q quotes.
std::string QuoteSeen(std::string_view text);

// An HTTP token: printable ASCII without separators.
bool ValidHeaderName(std::string_view name);

}  // namespace rarada::addon::assertion
