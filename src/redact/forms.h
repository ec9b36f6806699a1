// The written forms a secret value takes in the texts a check reports: as
// it is, JSON-escaped the ways our writer and the scripts' JSON write it
// (again when such a text is quoted once more), and percent-encoded the ways
// URLs, forms and browsers write it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace rarada::redact {

// The eight forms of a value, in this order: as it is; JSON-escaped without
// and with markup escapes; encodeURIComponent; query escaping (space as
// "+"); path-segment escaping; a browser's query form; a browser's path
// form.
std::array<std::string, 8> ValueForms(std::string_view value);

// Every distinct non-empty form a value can show under in a detail: the
// eight forms, a browser's form encoding, the query and path forms of the
// URL a browser parsed with the value in it (tabs and newlines removed, C0
// controls and spaces at its ends removed, a backslash in the path a
// slash), and each of them escaped by every JSON escaping in use here
// (the two of the eight forms, the detail renderer's, JavaScript's) once and
// twice, since a rendered node that holds an escaped text escapes it again.
std::vector<std::string> SecretForms(std::string_view value);

// The JSON string encoding without its quotes; markup characters escaped
// only when `html`.
std::string JsonEscape(std::string_view value, bool html);
// Each byte `escape` selects as "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view value, bool (*escape)(unsigned char));
std::string EncodeURIComponent(std::string_view value);
// A browser's form encoding (URLSearchParams, a submitted form): A-Z a-z
// 0-9 and *-._ kept, a space as "+", every other byte escaped. It differs
// from query escaping in "*" and "~".
std::string BrowserFormEncode(std::string_view value);
// A-Z a-z 0-9 and -_.!~*'()
bool IsURIUnreserved(unsigned char b);
// What a browser escapes in a URL's query: controls, space, bytes from 0x7F
// and " # < > '.
bool IsURLQueryEscaped(unsigned char b);
// What a browser escapes in a URL's path: controls, space, bytes from 0x7F
// and " # < > ? ` { }.
bool IsURLPathEscaped(unsigned char b);

}  // namespace rarada::redact
