#include "base/duration.h"

#include <cstdint>

#include "base/text.h"

namespace rarada::base {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |most negative duration|

Error InvalidDuration(std::string_view text) { return Error::New("time: invalid duration " + Quote(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The nanoseconds of a unit, 0 when the unit is unknown.
std::uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Leading [0-9]*; false when the number passes 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction: digits past what 63 bits hold only stop
// adding precision.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// The fraction digits of v / 10^prec without trailing zeros (and without the
// point when they are all zero), written backwards into `out`; returns
// v / 10^prec.
std::uint64_t AppendFracReversed(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) out.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.push_back('.');
  return v;
}

void AppendIntReversed(std::string& out, std::uint64_t v) {
  do {
    out.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

Expected<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(InvalidDuration(text));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(text));
    std::size_t before = s.size();
    std::uint64_t v;
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(text));
    bool pre = before != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(text));  // ".s", "-.s"

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error::New("time: missing unit in duration " + Quote(text)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text)));
    }
    if (v > kLimit / unit) return Fail(InvalidDuration(text));
    v *= unit;
    if (f > 0) {
      // A double keeps the fraction of even an hour exact to the nanosecond
      // (f * unit / scale stays below 3.6e12).
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(InvalidDuration(text));
    }
    // Both terms are at most 2^63, so the sum cannot wrap; checking it
    // before adding also refuses "9223372036854775808ns9223372036854775808ns",
    // whose sum is exactly 2^64.
    if (v > kLimit - total) return Fail(InvalidDuration(text));
    total += v;
  }
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(InvalidDuration(text));
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  // The magnitude in unsigned arithmetic, so the most negative duration has one.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  std::string rev;  // built from the end, then reversed
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev = "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev = "s\xb5\xc2";  // "µs" (U+00B5), reversed byte by byte
    } else {
      prec = 6;
      rev = "sm";
    }
    u = AppendFracReversed(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev = "s";
    u = AppendFracReversed(rev, u, 9);
    AppendIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntReversed(rev, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        rev.push_back('h');
        AppendIntReversed(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Duration RoundDuration(Duration d, Duration unit) {
  const std::int64_t n = d.count();
  const std::int64_t m = unit.count();
  if (m <= 0) return d;
  std::int64_t r = n % m;
  auto less_than_half = [m](std::int64_t x) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) < static_cast<std::uint64_t>(m);
  };
  if (n < 0) {
    r = -r;
    if (less_than_half(r)) return Duration(n + r);
    // n - (m - r) without overflowing: m - r is in (0, m].
    std::int64_t step = m - r;
    if (n >= INT64_MIN + step) return Duration(n - step);
    return kMinDuration;
  }
  if (less_than_half(r)) return Duration(n - r);
  std::int64_t step = m - r;
  if (n <= INT64_MAX - step) return Duration(n + step);
  return kMaxDuration;
}

}  // namespace rarada::base
