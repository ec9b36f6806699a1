#include "addon/metric/metric.h"

#include <fmt/format.h>

namespace rarada::addon::metric {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Human(base::Duration d) {
  if (d < base::Duration::zero()) return "0s";
  if (d < milliseconds(1)) return fmt::format("{:.2f}ms", static_cast<double>(d.count()) / 1e6);
  if (d < seconds(1)) return base::FormatDuration(base::RoundDuration(d, milliseconds(1)));
  if (d < seconds(60)) return base::FormatDuration(base::RoundDuration(d, milliseconds(10)));
  return base::FormatDuration(base::RoundDuration(d, seconds(1)));
}

double Millis(base::Duration d) {
  return static_cast<double>(base::RoundDuration(d, microseconds(1)).count()) / 1e6;
}

}  // namespace rarada::addon::metric
