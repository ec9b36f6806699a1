// Digests and encodings (OpenSSL underneath) and FNV-1a for schedule offsets.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {

std::array<std::uint8_t, 20> Sha1(std::string_view data);
std::array<std::uint8_t, 32> Sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for files and streams.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  std::array<std::uint8_t, 32> Finish();

 private:
  void* ctx_;  // EVP_MD_CTX*, kept opaque so OpenSSL headers stay out of here.
};

std::string HexEncode(std::string_view bytes);
template <std::size_t N>
std::string HexEncode(const std::array<std::uint8_t, N>& bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
Expected<std::string> HexDecode(std::string_view hex);
// The value of one hex digit of either case, or -1 for any other byte.
int HexDigitValue(char c);

// Standard alphabet with padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view bytes);
Expected<std::string> Base64Decode(std::string_view text);

// FNV-1a, 32 bits.
std::uint32_t Fnv1a32(std::string_view data);

// Cryptographically random bytes.
Expected<std::string> RandomBytes(std::size_t n);

}  // namespace rarada::base
