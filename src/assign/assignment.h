// A server-owned check as the zarn sends it: the record of an assignment
// set, its strict decoding, and its conversion to and from the configured
// Check that the runner schedules. Secrets ride only in with.env and leave
// the record as the check's Env.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "config/config.h"

namespace rarada::base {
class JsonWriter;
}

namespace rarada::assign {

// Every id the zarn assigns begins with this.
inline constexpr std::string_view kIdPrefix = "asg_";

// The most assignments one set may hold; a larger set is malformed.
inline constexpr std::size_t kMaxAssignments = 10000;
// The most JSON values (scalars, arrays and objects alike) in one set, so
// that any set within the answer's byte cap decodes within a known amount
// of memory however it is shaped.
inline constexpr std::size_t kMaxSetValues = 500000;
// How deep a set may nest, its array counted. The cache file holds the set
// one level deeper, and reads back exactly what this admits.
inline constexpr std::size_t kMaxSetDepth = 999;

struct Assignment {
  std::string id;
  std::string addon;
  // Absent or null on the wire: nullopt (written back as null).
  std::optional<base::ValueMap> with;
  // Duration texts; required by Check, not by the decoder.
  std::string interval;
  std::string sample_interval;
  std::string timeout;
  std::string report;
  std::int64_t down_level = 0;

  // The check the runner schedules, marked assigned, with "env" split off
  // into its Env. No defaults are applied; ValidateCheck judges the rest.
  base::Expected<config::Check> Check() const;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// One JSON array of assignments (null is an empty list), undeclared keys
// refused: "decode assignments: %w", or "decode assignments: trailing data
// after the array" when more than white space follows it. A set past
// kMaxAssignments, kMaxSetValues or kMaxSetDepth is refused before it is
// built.
base::Expected<std::vector<Assignment>> Decode(std::string_view bytes);

// Decode, except that no bytes at all (an absent "assignments") is an empty
// list.
base::Expected<std::vector<Assignment>> DecodeSet(std::string_view bytes);

// The strict walk of Decode over an already parsed value, whose parameters
// it takes over; its messages carry no "decode assignments: " prefix.
base::Expected<std::vector<Assignment>> DecodeValue(base::Value&& value);

// The assignment that describes a check (the --once output); the Env is
// not carried, and a check without parameters gets an empty "with" object.
Assignment FromCheck(const config::Check& check);

// A whole number of seconds as "<n>s" (90s, 3600s, 0s); anything else in
// the duration text (1.5s, 1m30.5s, 250µs).
std::string FormatAssignmentDuration(base::Duration d);

// One assignment as a JSON object, every key written, in the wire order.
void WriteAssignment(base::JsonWriter& writer, const Assignment& assignment);

// A JSON array of assignments ([] when empty).
base::Expected<std::string> EncodeAssignments(const std::vector<Assignment>& list);

}  // namespace rarada::assign
