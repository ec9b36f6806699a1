#include "base/strconv.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "base/hash.h"
#include "base/text.h"

namespace rarada::base {
namespace {

Error NumError(std::string_view func, std::string_view text, const Error& cause) {
  std::string message = "strconv.";
  message.append(func).append(": parsing ").append(Quote(text)).append(": ").append(cause.Text());
  return Error::WithCauses(std::move(message), {cause});
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

std::size_t CommonPrefixLenIgnoreCase(std::string_view text, std::string_view prefix) {
  std::size_t n = 0;
  while (n < text.size() && n < prefix.size() && Lower(text[n]) == prefix[n]) ++n;
  return n;
}

// "inf", "infinity" (optionally signed) and "nan", any case, filling the
// whole text.
bool ParseSpecial(std::string_view text, double& out) {
  if (text.empty()) return false;
  double sign = 1;
  std::string_view rest = text;
  if (rest[0] == '+' || rest[0] == '-') {
    if (rest[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (Lower(rest[0]) == 'n') {
    if (CommonPrefixLenIgnoreCase(rest, "nan") == 3 && rest.size() == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  std::size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
  if ((n == 3 || n == 8) && rest.size() == n) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The text of a float literal checked against Go's grammar, made ready for
// std::from_chars: no sign, no base prefix, no underscores.
struct FloatText {
  bool negative = false;
  bool hex = false;
  std::string digits;
  // The power (of 10, or of 2 for hex) of the value's leading digit, roughly:
  // enough to tell an overflow from an underflow.
  long magnitude = 0;
};

// Underscores may stand only between digits, or between the base prefix and
// a digit.
bool UnderscoresOk(std::string_view text) {
  char saw = '^';
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' || Lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool ScanFloat(std::string_view text, FloatText& out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    out.negative = text[i] == '-';
    ++i;
  }
  if (i + 2 < text.size() && text[i] == '0' && Lower(text[i + 1]) == 'x') {
    out.hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  long nd = 0;  // significant digits, leading zeros not counted
  long dp = 0;  // position of the point among the significant digits
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      dp = nd;
      out.digits.push_back(c);
      continue;
    }
    if (!(IsDigit(c) || (out.hex && IsHexDigit(c)))) break;
    saw_digits = true;
    out.digits.push_back(c);
    if (c == '0' && nd == 0) {
      --dp;
      continue;
    }
    ++nd;
  }
  if (!saw_digits) return false;
  if (!saw_dot) dp = nd;
  if (out.hex) dp *= 4;

  char exp_char = out.hex ? 'p' : 'e';
  long exp = 0;
  if (i < text.size() && Lower(text[i]) == exp_char) {
    out.digits.push_back(exp_char);
    ++i;
    if (i >= text.size()) return false;
    long exp_sign = 1;
    if (text[i] == '+' || text[i] == '-') {
      if (text[i] == '-') {
        exp_sign = -1;
        out.digits.push_back('-');
      }
      ++i;
    }
    if (i >= text.size() || !IsDigit(text[i])) return false;
    for (; i < text.size() && (IsDigit(text[i]) || text[i] == '_'); ++i) {
      if (text[i] == '_') {
        underscores = true;
        continue;
      }
      out.digits.push_back(text[i]);
      if (exp < 10000) exp = exp * 10 + (text[i] - '0');
    }
    exp *= exp_sign;
  } else if (out.hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  if (i != text.size()) return false;
  if (underscores && !UnderscoresOk(text)) return false;
  out.magnitude = dp + exp;
  return true;
}

// Go's strconv.ParseUint(text, base, 64) for base 10 or 0: null when it
// reads, else the sentinel of its failure.
const Error* ScanUint(std::string_view text, int base, std::uint64_t& out) {
  if (text.empty()) return &ErrSyntax();
  const std::string_view whole = text;
  const bool literal = base == 0;
  if (literal) {
    base = 10;
    if (text[0] == '0') {
      if (text.size() >= 3 && Lower(text[1]) == 'b') {
        base = 2;
        text.remove_prefix(2);
      } else if (text.size() >= 3 && Lower(text[1]) == 'o') {
        base = 8;
        text.remove_prefix(2);
      } else if (text.size() >= 3 && Lower(text[1]) == 'x') {
        base = 16;
        text.remove_prefix(2);
      } else {
        base = 8;
        text.remove_prefix(1);
      }
    }
  }
  const auto ubase = static_cast<std::uint64_t>(base);
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / ubase + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : text) {
    std::uint64_t d = 0;
    if (c == '_' && literal) {
      underscores = true;
      continue;
    }
    if (IsDigit(c)) {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<std::uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return &ErrSyntax();
    }
    if (d >= ubase) return &ErrSyntax();
    // An overflow is reported at once, even when a bad character follows.
    if (n >= cutoff) return &ErrRange();
    n *= ubase;
    std::uint64_t next = n + d;
    if (next < n) return &ErrRange();
    n = next;
  }
  if (underscores && !UnderscoresOk(whole)) return &ErrSyntax();
  out = n;
  return nullptr;
}

// The shortest decimal digits that read back as `abs` (no sign), with the
// position of the decimal point: value = 0.digits × 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal Shortest(double abs) {
  Decimal d;
  if (abs == 0) return d;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
  assert(ec == std::errc());
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  d.point = exponent + 1;
  return d;
}

// strconv's %f layout of shortest digits: the integer part padded with
// zeros, then exactly the fraction digits there are.
void AppendFixed(std::string& out, const Decimal& d) {
  int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    int m = std::min(nd, d.point);
    out.append(d.digits, 0, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(d.point - m), '0');
  } else {
    out += '0';
  }
  int fraction = std::max(nd - d.point, 0);
  if (fraction == 0) return;
  out += '.';
  for (int i = 0; i < fraction; ++i) {
    int j = d.point + i;
    out += (j < 0 || j >= nd) ? '0' : d.digits[static_cast<std::size_t>(j)];
  }
}

// strconv's %e layout: one digit, the rest as fraction, and an exponent of
// at least two digits ("1e+21", "1e-07").
void AppendExponent(std::string& out, const Decimal& d) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exponent = d.digits.empty() ? 0 : d.point - 1;
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  exponent = std::abs(exponent);
  if (exponent < 10) out += '0';
  out += std::to_string(exponent);
}

}  // namespace

const Error& ErrSyntax() {
  static const Error err = Error::New("invalid syntax");
  return err;
}

const Error& ErrRange() {
  static const Error err = Error::New("value out of range");
  return err;
}

Expected<std::int64_t> ParseInt64(std::string_view text, int base) {
  constexpr std::string_view kFunc = "ParseInt";
  if (text.empty()) return Fail(NumError(kFunc, text, ErrSyntax()));
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t n = 0;
  if (const Error* err = ScanUint(digits, base, n)) return Fail(NumError(kFunc, text, *err));
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && n >= kLimit) return Fail(NumError(kFunc, text, ErrRange()));
  if (negative && n > kLimit) return Fail(NumError(kFunc, text, ErrRange()));
  if (negative) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

Expected<std::uint64_t> ParseUint64(std::string_view text) {
  constexpr std::string_view kFunc = "ParseUint";
  if (text.empty()) return Fail(NumError(kFunc, text, ErrSyntax()));
  std::uint64_t n = 0;
  if (const Error* err = ScanUint(text, 10, n)) return Fail(NumError(kFunc, text, *err));
  return n;
}

Expected<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return Fail(NumError("ParseBool", text, ErrSyntax()));
}

Expected<double> ParseFloat64(std::string_view text) {
  constexpr std::string_view kFunc = "ParseFloat";
  double value = 0;
  if (ParseSpecial(text, value)) return value;
  FloatText scanned;
  if (!ScanFloat(text, scanned)) return Fail(NumError(kFunc, text, ErrSyntax()));
  const char* first = scanned.digits.data();
  const char* last = first + scanned.digits.size();
  auto [ptr, ec] = std::from_chars(first, last, value,
                                   scanned.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports an underflow like an overflow; Go reads it as zero.
    if (scanned.magnitude > 0) return Fail(NumError(kFunc, text, ErrRange()));
    value = 0;
  } else if (ec != std::errc() || ptr != last) {
    return Fail(NumError(kFunc, text, ErrSyntax()));
  }
  return scanned.negative ? -value : value;
}

std::string FormatFloat(double value, char format) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  const Decimal d = Shortest(std::fabs(value));
  if (format == 'g') {
    // Go's %g with the shortest digits: an exponent when it is below -4 or
    // at least 6.
    const int exponent = d.point - 1;
    format = !d.digits.empty() && (exponent < -4 || exponent >= 6) ? 'e' : 'f';
  }
  if (format == 'e') {
    AppendExponent(out, d);
  } else {
    AppendFixed(out, d);
  }
  return out;
}

}  // namespace rarada::base
