// Hiding secret values in a text a check reports: every written form of
// each value (forms.h) replaced by "[redacted]" in one pass, so a form can
// neither be left in pieces by a shorter one nor be cut before it is found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rarada::redact {

inline constexpr std::string_view kRedacted = "[redacted]";

// Built from the values of one run and used by that run.
class Redactor {
 public:
  // The forms of every value of at least `min_bytes` bytes (and never of an
  // empty one); a form shorter than that is left out too.
  Redactor(std::span<const std::string> values, std::size_t min_bytes);

  bool empty() const { return forms_.empty(); }
  // `text` with every form replaced, in one pass from the left: where
  // several forms start, the longest is replaced, and replaced text is not
  // looked at again, so a value that holds another goes whole.
  std::string Hide(std::string_view text) const;

 private:
  std::vector<std::string> forms_;  // longest first
  // Indexes into forms_ by first byte, each list longest first.
  std::array<std::vector<std::uint32_t>, 256> starting_with_;
};

}  // namespace rarada::redact
