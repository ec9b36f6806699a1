#include "assign/timestamp.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/rfc3339.h"

namespace rarada::assign {

std::string FormatTimestamp(base::WallTime t) {
  using namespace std::chrono;
  auto ns = t.time_since_epoch();
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long offset = local.tm_gmtoff / 60;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, offset / 60, offset % 60);
  }
  return out;
}

base::Expected<base::WallTime> ParseTimestamp(std::string_view text) { return base::ParseRfc3339(text); }

}  // namespace rarada::assign
