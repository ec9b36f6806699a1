#include "sensor/observe/canonical_hash.h"

#include <cstdint>

#include "base/hash.h"

namespace rarada::sensor::observe {

std::string CanonicalHash(std::span<const std::string_view> fields) {
  base::Sha256Hasher hasher;
  for (std::string_view field : fields) {
    char length[8];
    std::uint64_t n = field.size();
    for (int i = 7; i >= 0; --i) {
      length[i] = static_cast<char>(n & 0xff);
      n >>= 8;
    }
    hasher.Update(std::string_view(length, sizeof length));
    hasher.Update(field);
  }
  return base::HexEncode(hasher.Finish());
}

std::string CanonicalHash(std::initializer_list<std::string_view> fields) {
  return CanonicalHash(std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace rarada::sensor::observe
