#include "base/rfc3339.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace rarada::base {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `pos`, advancing past them.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool Literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Expected<Rfc3339Time> ParseRfc3339Time(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] {
    return Fail(fmt::format("parsing time {}: want an RFC 3339 timestamp", Quote(text)));
  };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, year) || !Literal(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Literal(text, pos, '-') || !Digits(text, pos, 2, day) || !Literal(text, pos, 'T') ||
      !Digits(text, pos, 2, hour) || !Literal(text, pos, ':') || !Digits(text, pos, 2, minute) ||
      !Literal(text, pos, ':') || !Digits(text, pos, 2, second)) {
    return bad();
  }
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int32_t scale = 100'000'000;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (Literal(text, pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Literal(text, pos, ':') || !Digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::int64_t secs = sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL +
                      second - offset_minutes * 60LL;
  return Rfc3339Time{secs, nanos, offset_minutes * 60};
}

Expected<WallTime> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto parts = ParseRfc3339Time(text);
  if (!parts) return Fail(parts.error());
  // The nanosecond count of a WallTime reaches about 292 years either side
  // of 1970.
  constexpr std::int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  if (parts->unix_seconds > kMaxSeconds || parts->unix_seconds < -kMaxSeconds) {
    return Fail(fmt::format("parsing time {}: out of range", Quote(text)));
  }
  return WallTime(nanoseconds(parts->unix_seconds * 1'000'000'000 + parts->nanos));
}

std::string FormatRfc3339Nano(const Rfc3339Time& time) {
  using namespace std::chrono;
  const std::int64_t local = time.unix_seconds + time.offset_seconds;
  // Floor division, so that times before 1970 land on the right day.
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day date{sys_days(std::chrono::days(days))};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                rest / 3600, rest / 60 % 60, rest % 60);
  if (time.nanos != 0) {
    std::string fraction = fmt::format("{:09d}", time.nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  if (time.offset_seconds == 0) {
    out += 'Z';
  } else {
    const int minutes = std::abs(time.offset_seconds) / 60;
    out += fmt::format("{}{:02d}:{:02d}", time.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace rarada::base
