// A digest over a list of fields that no other list can give: each field is
// preceded by its length, so ("a", "bc") and ("ab", "c") differ.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace rarada::sensor::observe {

// Lower-case hex SHA-256 over, per field in order, its byte length as an
// 8-byte big-endian number and then its bytes; streamed, never joined.
std::string CanonicalHash(std::span<const std::string_view> fields);
std::string CanonicalHash(std::initializer_list<std::string_view> fields);

}  // namespace rarada::sensor::observe
