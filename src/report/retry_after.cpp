#include "report/retry_after.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "base/text.h"

namespace rarada::report {

namespace {

using std::chrono::seconds;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A cursor over the text of one date; each Take consumes on success.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view lit) {
    if (rest_.substr(0, lit.size()) != lit) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }

  // Exactly `min`..`max` digits.
  bool Number(std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    int value = 0;
    while (n < rest_.size() && n < max && std::isdigit(static_cast<unsigned char>(rest_[n]))) {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min) return false;
    out = value;
    rest_.remove_prefix(n);
    return true;
  }

  // One of `names` (letter case ignored); its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.size() >= names[i].size() && EqualFold(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool End() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool Clock(Cursor& c, Fields& f) {
  return c.Number(1, 2, f.hour) && c.Literal(":") && c.Number(2, 2, f.minute) && c.Literal(":") &&
         c.Number(2, 2, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ImfFixdate(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  return c.Name(kShortDays, ignored) && c.Literal(", ") && c.Number(2, 2, f.day) && c.Literal(" ") &&
         c.Name(kMonths, f.month) && c.Literal(" ") && c.Number(4, 4, f.year) && c.Literal(" ") && Clock(c, f) &&
         c.Literal(" GMT") && c.End();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool Rfc850(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  int yy = 0;
  bool ok = c.Name(kLongDays, ignored) && c.Literal(", ") && c.Number(2, 2, f.day) && c.Literal("-") &&
            c.Name(kMonths, f.month) && c.Literal("-") && c.Number(2, 2, yy) && c.Literal(" ") && Clock(c, f) &&
            c.Literal(" GMT") && c.End();
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return ok;
}

// "Sun Nov  6 08:49:37 1994"
bool Asctime(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  if (!(c.Name(kShortDays, ignored) && c.Literal(" ") && c.Name(kMonths, f.month) && c.Literal(" "))) return false;
  c.Literal(" ");
  return c.Number(1, 2, f.day) && c.Literal(" ") && Clock(c, f) && c.Literal(" ") && c.Number(4, 4, f.year) &&
         c.End();
}

std::optional<std::chrono::sys_seconds> ToTime(const Fields& f) {
  std::chrono::year_month_day date{std::chrono::year(f.year), std::chrono::month(static_cast<unsigned>(f.month + 1)),
                                   std::chrono::day(static_cast<unsigned>(f.day))};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(f.hour) + std::chrono::minutes(f.minute) +
         seconds(f.second);
}

// Decimal seconds with an optional sign, saturating far beyond the cap.
std::optional<std::int64_t> Seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kSaturate = std::int64_t{1} << 40;
  std::int64_t value = 0;
  for (char ch : text) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    if (value < kSaturate) value = value * 10 + (ch - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  for (auto form : {ImfFixdate, Rfc850, Asctime}) {
    Fields f;
    if (form(text, f)) return ToTime(f);
  }
  return std::nullopt;
}

base::Duration ParseRetryAfter(std::string_view value, base::WallTime now) {
  constexpr auto kMaxSeconds = std::chrono::duration_cast<seconds>(kMaxRetryAfter);
  std::string_view text = base::TrimSpace(value);
  if (text.empty()) return base::Duration::zero();
  if (auto n = Seconds(text); n && *n >= 0) {
    return *n >= kMaxSeconds.count() ? kMaxRetryAfter : base::Duration(seconds(*n));
  }
  auto date = ParseHttpDate(text);
  if (!date) return base::Duration::zero();
  // Compared in whole seconds first: a date in the year 9999 (or 0001) lies
  // beyond the range of a nanosecond duration.
  auto now_s = std::chrono::floor<seconds>(now);
  seconds whole = date->time_since_epoch() - now_s.time_since_epoch();
  if (whole <= seconds::zero()) return base::Duration::zero();
  if (whole > kMaxSeconds) return kMaxRetryAfter;
  base::Duration wait = base::Duration(whole) - (now - now_s);
  return wait > base::Duration::zero() ? wait : base::Duration::zero();
}

}  // namespace rarada::report
