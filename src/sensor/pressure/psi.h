// One PSI file's text as the kernel writes it:
//   some avg10=0.00 avg60=0.00 avg300=0.00 total=0
//   full avg10=0.00 avg60=0.00 avg300=0.00 total=0
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::sensor::pressure {

struct Sample {
  std::string resource;
  std::string stall_class;
  double avg10 = 0;
  double avg60 = 0;
  double avg300 = 0;
  std::uint64_t total = 0;  // stall time in microseconds

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The samples by class; a later line of a class replaces an earlier one.
// Errors: "malformed PSI line", "invalid PSI class", "malformed PSI value",
// "unknown PSI field %q", "invalid PSI %s: %w", "PSI line too long",
// "empty PSI data".
base::Expected<std::map<std::string, Sample>> ParsePSI(std::string_view resource, std::string_view data);

}  // namespace rarada::sensor::pressure
