#include "report/render.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/text.h"

namespace rarada::report {

base::Expected<Event> Render(std::string_view sensor_name, std::string_view sensor_id,
                             const sensor::Observation& observation) {
  if (base::TrimSpace(observation.kind).empty()) return base::Fail("sensor observation: kind is required");
  if (base::TrimSpace(observation.message).empty()) {
    return base::Fail("sensor observation: message is required");
  }
  Event event;
  switch (observation.status) {
    case sensor::Status::kUp: event.level = kLevelUp; break;
    case sensor::Status::kDegraded: event.level = kLevelDegraded; break;
    case sensor::Status::kDown: event.level = kLevelDown; break;
    default:
      return base::Fail(fmt::format("sensor observation: invalid status {}",
                                    base::Quote(std::to_string(static_cast<int>(observation.status)))));
  }
  event.message = observation.message;
  event.keys = observation.keys;
  event.keys.insert_or_assign("sensor_id", base::Value(sensor_id));
  event.keys.insert_or_assign("kind", base::Value(observation.kind));
  event.tags = {
      fmt::format("kind:{}", observation.kind),
      fmt::format("sensor:{}", sensor_name),
      fmt::format("sensor_id:{}", sensor_id),
      fmt::format("status:{}", sensor::StatusText(observation.status)),
  };
  std::sort(event.tags.begin(), event.tags.end());
  return event;
}

}  // namespace rarada::report
