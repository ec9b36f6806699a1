// The record that carries everything the agent tells the zarn about a check
// or a sensor, its JSON form (the bytes sent and spooled) and the limits
// every event must meet before it is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace rarada::report {

inline constexpr std::int64_t kLevelUp = 200;
inline constexpr std::int64_t kLevelDegraded = 300;
inline constexpr std::int64_t kLevelDown = 400;

inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::size_t kMaxKeys = 128;
inline constexpr std::size_t kMaxTags = 64;

struct Event {
  std::string message{};
  std::int64_t level = 0;
  // Metric values are Float, labels and texts String; any Value kind is
  // allowed (observations carry lists and maps).
  base::ValueMap keys{};
  std::vector<std::string> tags{};  // "name:value", sorted by the builders
  std::string assignment_id{};
  std::string browser{};  // raw JSON of a browser run record, or empty
  std::string trigger{};

  friend bool operator==(const Event&, const Event&) = default;
};

// The compact JSON form: "message", "level", "keys", "tags",
// "assignment_id", "browser" (embedded as JSON), "trigger", in this order;
// an empty map, list or text is left out ("message" and "level" never are).
// A non-finite number anywhere fails with the writer's own error
// ("json: unsupported value: NaN").
base::Expected<std::string> ToJson(const Event& event);

// ToJson with the failure wrapped as "encode event: %w", the text every
// sender of an event reports.
base::Expected<std::string> Encode(const Event& event);

// Reads the JSON form back. Unknown keys are ignored and a null leaves its
// field empty; "browser" keeps the exact bytes of its value; every number in
// "keys" becomes a Float. Invalid JSON, a value of the wrong kind or a level
// that is not an integer fails.
base::Expected<Event> Decode(std::string_view json);

// The first problem that keeps an event from being sent: "event message:
// required", "event message: %d bytes, limit %d", "event keys: %d, limit
// %d", "event tags: %d, limit %d", "event level: %d, want zero or more".
base::Expected<void> Validate(const Event& event);

}  // namespace rarada::report
