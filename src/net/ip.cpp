#include "net/ip.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"

namespace rarada::net {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

base::Error ParseError(std::string_view text, std::string_view why, std::string_view at = {}) {
  std::string msg = fmt::format("ParseAddr({}): {}", base::Quote(text), why);
  if (!at.empty()) msg += fmt::format(" (at {})", base::Quote(at));
  return base::Error::New(std::move(msg));
}

// Four decimal fields 0..255 without leading zeros, as Go's netip reads them.
base::Expected<std::array<std::uint8_t, 4>> ParseV4(std::string_view whole, std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  int val = 0;
  int digits = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) {
        return base::Fail(ParseError(whole, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return base::Fail(ParseError(whole, "IPv4 field has value >255"));
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return base::Fail(ParseError(whole, "IPv4 field must have at least one digit", s.substr(i)));
      }
      if (pos == 3) return base::Fail(ParseError(whole, "IPv4 address too long"));
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return base::Fail(ParseError(whole, "unexpected character", s.substr(i)));
    }
  }
  if (pos < 3) return base::Fail(ParseError(whole, "IPv4 address too short"));
  out[3] = static_cast<std::uint8_t>(val);
  return out;
}

base::Expected<IpAddress> ParseV6(std::string_view whole) {
  std::string_view s = whole;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return base::Fail(ParseError(whole, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;  // byte index being filled

  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IpAddress::V6(ip, std::move(zone));
  }

  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    while (off < s.size()) {
      int d = base::HexDigitValue(s[off]);
      if (d < 0) break;
      if (off > 3) return base::Fail(ParseError(whole, "each group must have 4 or less digits", s));
      acc = (acc << 4) | static_cast<std::uint32_t>(d);
      ++off;
    }
    if (off == 0) {
      return base::Fail(ParseError(whole, "each colon-separated field must have at least one digit", s));
    }
    // A dot after hex digits starts an embedded IPv4 tail.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return base::Fail(ParseError(whole, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) return base::Fail(ParseError(whole, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      auto v4 = ParseV4(whole, s);
      if (!v4) return base::Fail(v4.error());
      std::memcpy(ip.data() + i, v4->data(), 4);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return base::Fail(ParseError(whole, "unexpected character, want colon", s));
    if (s.size() == 1) return base::Fail(ParseError(whole, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return base::Fail(ParseError(whole, "multiple :: in address", s));
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return base::Fail(ParseError(whole, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return base::Fail(ParseError(whole, "address string too short"));
    std::size_t n = 16 - i;
    for (std::size_t j = i; j-- > static_cast<std::size_t>(ellipsis);) ip[j + n] = ip[j];
    for (std::size_t j = static_cast<std::size_t>(ellipsis); j < static_cast<std::size_t>(ellipsis) + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return base::Fail(ParseError(whole, "the :: must expand to at least one field of zeros"));
  }
  return IpAddress::V6(ip, std::move(zone));
}

}  // namespace

IpAddress IpAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  ip.size_ = 4;
  return ip;
}

IpAddress IpAddress::V6(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  IpAddress ip;
  ip.bytes_ = bytes;
  ip.size_ = 16;
  ip.zone_ = std::move(zone);
  return ip;
}

IpAddress IpAddress::FromBytes(std::span<const std::uint8_t> bytes, std::string zone) {
  IpAddress ip;
  if (bytes.size() != 4 && bytes.size() != 16) return ip;
  std::memcpy(ip.bytes_.data(), bytes.data(), bytes.size());
  ip.size_ = bytes.size();
  if (ip.size_ == 16) ip.zone_ = std::move(zone);
  return ip;
}

bool IpAddress::IsV4Mapped() const {
  return size_ == 16 && std::memcmp(bytes_.data(), kV4MappedPrefix, 12) == 0;
}

std::optional<IpAddress> IpAddress::To4() const {
  if (size_ == 4) return *this;
  if (IsV4Mapped()) return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  return std::nullopt;
}

IpAddress IpAddress::To16() const {
  if (size_ != 4) return *this;
  IpAddress ip;
  std::memcpy(ip.bytes_.data(), kV4MappedPrefix, 12);
  std::memcpy(ip.bytes_.data() + 12, bytes_.data(), 4);
  ip.size_ = 16;
  return ip;
}

bool IpAddress::IsUnspecified() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 0 && v4->bytes_[1] == 0 && v4->bytes_[2] == 0 && v4->bytes_[3] == 0;
  if (size_ != 16) return false;
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

bool IpAddress::IsLoopback() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 127;
  if (size_ != 16) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IpAddress::IsMulticast() const {
  if (auto v4 = To4()) return (v4->bytes_[0] & 0xf0) == 0xe0;
  return size_ == 16 && bytes_[0] == 0xff;
}

bool IpAddress::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 169 && v4->bytes_[1] == 254;
  return size_ == 16 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::IsLinkLocalMulticast() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 224 && v4->bytes_[1] == 0 && v4->bytes_[2] == 0;
  return size_ == 16 && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

std::string IpAddress::String() const {
  if (size_ == 0) return "<nil>";
  if (auto v4 = To4()) {
    // Written by hand: a check labels every run with its address.
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      const unsigned b = v4->bytes_[i];
      if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
      if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
      out.push_back(static_cast<char>('0' + b % 10));
    }
    return out;
  }
  std::uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<std::uint16_t>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int best_start = -1;
  int best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start >= 2 && g - start > best_len) {
      best_start = start;
      best_len = g - start;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

std::string IpAddress::StringWithZone() const {
  if (zone_.empty()) return String();
  return String() + "%" + zone_;
}

base::Expected<IpAddress> ParseIp(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      auto v4 = ParseV4(text, text);
      if (!v4) return base::Fail(v4.error());
      return IpAddress::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    }
    if (c == ':') return ParseV6(text);
    if (c == '%') return base::Fail(ParseError(text, "missing IPv6 address"));
  }
  return base::Fail(ParseError(text, "unable to parse IP"));
}

bool IpPrefix::Contains(const IpAddress& ip) const {
  if (ip.empty() || addr.empty()) return false;
  IpAddress probe = ip;
  if (auto v4 = ip.To4()) probe = *v4;
  if (probe.size() != addr.size()) return false;
  auto a = probe.bytes();
  auto p = addr.bytes();
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != p[i]) return false;
  }
  if (int rest = bits % 8; rest != 0) {
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((a[full] & mask) != (p[full] & mask)) return false;
  }
  return true;
}

std::string IpPrefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

base::Expected<IpPrefix> ParsePrefix(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("netip.ParsePrefix({}): {}", base::Quote(text), why));
  };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return fail(ip.error().Text());
  if (!ip->zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  bool leading_zero = bits_text.size() > 1 && bits_text[0] == '0';
  if (bits_text.empty() || ec != std::errc() || end != bits_text.data() + bits_text.size() || leading_zero ||
      bits < 0 || bits > static_cast<int>(ip->size()) * 8) {
    return fail(fmt::format("bad bits after slash: {}", base::Quote(bits_text)));
  }
  IpPrefix prefix;
  std::array<std::uint8_t, 16> masked{};
  auto src = ip->bytes();
  for (std::size_t i = 0; i < src.size(); ++i) {
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    masked[i] = static_cast<std::uint8_t>(src[i] & (keep == 0 ? 0 : 0xff << (8 - keep)));
  }
  prefix.addr = IpAddress::FromBytes(std::span<const std::uint8_t>(masked.data(), src.size()));
  prefix.bits = bits;
  return prefix;
}

}  // namespace rarada::net
