#include "metric/metric.h"

#include <cmath>

namespace rarada::metric {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The hundredths of a millisecond in `ns` (under 1 ms), rounded as the
// shortest correct rounding of the double ns / 1e6 to two decimals would be:
// a half that the double holds exactly goes to the even neighbour, any
// other by which side of it the double lies.
std::int64_t RoundedHundredths(std::int64_t ns) {
  std::int64_t hundredths = ns / 10'000;
  const std::int64_t rest = ns % 10'000;
  if (rest > 5'000) return hundredths + 1;
  if (rest < 5'000) return hundredths;
  const double value = static_cast<double>(ns) / 1e6;
  const double off = std::fma(value, 1e6, -static_cast<double>(ns));  // exact: the sign of value's error
  if (off > 0 || (off == 0 && hundredths % 2 == 1)) return hundredths + 1;
  return hundredths;
}

// "<h/100>.<h%100, two digits>ms" for 0 <= h <= 100.
std::string HundredthsText(std::int64_t h) {
  std::string out = "0.00ms";
  out[0] = static_cast<char>('0' + h / 100);
  out[2] = static_cast<char>('0' + h / 10 % 10);
  out[3] = static_cast<char>('0' + h % 10);
  return out;
}

}  // namespace

std::string Human(base::Duration d) {
  if (d < base::Duration::zero()) return "0s";
  if (d < milliseconds(1)) return HundredthsText(RoundedHundredths(d.count()));
  if (d < seconds(1)) return base::FormatDuration(base::RoundDuration(d, milliseconds(1)));
  if (d < seconds(60)) return base::FormatDuration(base::RoundDuration(d, milliseconds(10)));
  return base::FormatDuration(base::RoundDuration(d, seconds(1)));
}

double Millis(base::Duration d) {
  return static_cast<double>(base::RoundDuration(d, microseconds(1)).count()) / 1e6;
}

}  // namespace rarada::metric
