#include "addon/env.h"

#include <ostream>

#include "base/hash.h"

namespace rarada::addon {

std::string Env::String() const {
  return "[" + std::to_string(values_.size()) + " redacted]";
}

std::string Env::Digest() const {
  if (values_.empty()) return "";
  // Length prefixes keep the encoding unambiguous: {"a": "b:c"} and
  // {"a:b": "c"} must not hash alike. std::map iterates in byte order.
  std::string input;
  for (const auto& [name, value] : values_) {
    input += std::to_string(name.size());
    input += ':';
    input += name;
    input += std::to_string(value.size());
    input += ':';
    input += value;
  }
  return base::Sha256Hex(input);
}

std::ostream& operator<<(std::ostream& out, const Env& env) { return out << env.String(); }

}  // namespace rarada::addon
