// The zarn's answer to an accepted event, and how its body is read.
#pragma once

#include <string>
#include <string_view>

namespace rarada::report {

struct Ack {
  std::string template_id{};  // the server's template that the event matched
  bool alerted = false;       // the event raised an alert

  friend bool operator==(const Ack&, const Ack&) = default;
};

// A body that is not {"template_id": text, "alerted": bool} (either may be
// absent or null; a repeated key counts by its last value) gives the empty
// Ack: the event was still accepted.
Ack DecodeAck(std::string_view body);

}  // namespace rarada::report
