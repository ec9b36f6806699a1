#include "base/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace rarada::base {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // One-shot digests of in-memory data fail only when OpenSSL cannot
  // allocate; there is no sensible digest to return then.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::abort();
  }
  return out;
}

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr char kHexDigits[] = "0123456789abcdef";

// encoding/hex's InvalidByteError text: the byte as a rune in %#U form.
Error InvalidHexByte(char c) {
  auto b = static_cast<unsigned char>(c);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  // Latin-1 runes print themselves unless they are controls, the no-break
  // space or the soft hyphen (strconv.IsPrint).
  bool printable = (b >= 0x20 && b < 0x7f) || (b > 0xa0 && b != 0xad);
  if (printable) {
    text += " '";
    if (b < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xc0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3f));
    }
    text += "'";
  }
  return Error::New(std::move(text));
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptBase64(std::size_t offset) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::array<std::uint8_t, 20> Sha1(std::string_view data) { return Digest<20>(EVP_sha1(), data); }

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  return Digest<32>(EVP_sha256(), data);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(Ctx(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(Ctx(ctx_), data.data(), data.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> Sha256Hasher::Finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(Ctx(ctx_), out.data(), &len) != 1 || len != out.size()) std::abort();
  // Ready for a fresh stream, so a finished hasher is never left unusable.
  if (EVP_DigestInit_ex(Ctx(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0f];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Expected<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  std::size_t i = 1;
  for (; i < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i - 1]);
    if (hi < 0) return Fail(InvalidHexByte(hex[i - 1]));
    int lo = HexDigitValue(hex[i]);
    if (lo < 0) return Fail(InvalidHexByte(hex[i]));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (hex.size() % 2 == 1) {
    // A bad digit is the better report than the length.
    if (HexDigitValue(hex[i - 1]) < 0) return Fail(InvalidHexByte(hex[i - 1]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[v >> 18 & 0x3f];
    out += kBase64Alphabet[v >> 12 & 0x3f];
    out += kBase64Alphabet[v >> 6 & 0x3f];
    out += kBase64Alphabet[v & 0x3f];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18 & 0x3f];
    out += kBase64Alphabet[v >> 12 & 0x3f];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 0x3f] : '=';
    out += '=';
  }
  return out;
}

// Decodes as encoding/base64's StdEncoding does: padding required, line
// breaks skipped (wrapped base64 is common in files), anything else outside
// the alphabet refused with the offset of the offending byte.
Expected<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  while (si < text.size()) {
    int quantum[4] = {0, 0, 0, 0};
    std::size_t got = 0;
    bool end = false;
    while (got < 4) {
      if (si == text.size()) {
        if (got == 0) break;
        return Fail(CorruptBase64(si - got));
      }
      char in = text[si++];
      int v = Base64Value(in);
      if (v >= 0) {
        quantum[got++] = v;
        continue;
      }
      if (IsNewline(in)) continue;
      if (in != '=' || got < 2) return Fail(CorruptBase64(si - 1));
      if (got == 2) {
        // "==" is needed; the first '=' is consumed.
        while (si < text.size() && IsNewline(text[si])) ++si;
        if (si == text.size()) return Fail(CorruptBase64(text.size()));
        if (text[si] != '=') return Fail(CorruptBase64(si - 1));
        ++si;
      }
      while (si < text.size() && IsNewline(text[si])) ++si;
      if (si < text.size()) return Fail(CorruptBase64(si));
      end = true;
      break;
    }
    if (got == 0) break;
    std::uint32_t v = static_cast<std::uint32_t>(quantum[0]) << 18 |
                      static_cast<std::uint32_t>(quantum[1]) << 12 |
                      static_cast<std::uint32_t>(quantum[2]) << 6 |
                      static_cast<std::uint32_t>(quantum[3]);
    out += static_cast<char>(v >> 16 & 0xff);
    if (got >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (got == 4) out += static_cast<char>(v & 0xff);
    if (end) break;
  }
  return out;
}

std::uint32_t Fnv1a32(std::string_view data) {
  std::uint32_t h = 2166136261u;
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

Expected<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = std::min<std::size_t>(n - done, std::numeric_limits<int>::max());
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      unsigned long code = ERR_get_error();
      char reason[256] = "unknown failure";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      ERR_clear_error();
      return Fail(fmt::format("random bytes: {}", reason));
    }
    done += chunk;
  }
  return out;
}

}  // namespace rarada::base
