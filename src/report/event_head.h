// The members an event's JSON form and the agent heartbeat's body both open
// with, so the two cannot drift apart.
#pragma once

#include "report/event.h"

namespace rarada::base {
class JsonWriter;
}

namespace rarada::report {

// "message", "level", then "keys" and "tags" unless empty, into the object
// `w` has open.
void WriteEventHead(base::JsonWriter& w, const Event& event);

}  // namespace rarada::report
