#include "sensor/observe/state_json.h"

#include "base/value.h"
#include "sensor/observe/state_time.h"

namespace rarada::sensor::observe {

base::Expected<void> ReadTime(const base::Value& v, Time& out, std::string_view what) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return base::Fail(base::WrongJsonKind(v, what, "time"));
  auto parsed = ParseTime(v.AsString());
  if (!parsed) return base::Fail(parsed.error());
  out = *parsed;
  return {};
}

}  // namespace rarada::sensor::observe
