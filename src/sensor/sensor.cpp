#include "sensor/sensor.h"

#include <fmt/format.h>

#include "base/text.h"

namespace rarada::sensor {

const Configurer* ConfigurerOf(const Sensor& sensor) {
  return dynamic_cast<const Configurer*>(&sensor);
}

base::Expected<void> Registry::Register(std::shared_ptr<Sensor> sensor) {
  if (!sensor) return base::Fail("register sensor: nil");
  std::string name = sensor->Name();
  if (name.empty()) return base::Fail("register sensor: empty name");
  if (by_name_.contains(name)) {
    return base::Fail(fmt::format("register sensor {}: already registered", base::Quote(name)));
  }
  by_name_.emplace(std::move(name), std::move(sensor));
  return {};
}

std::shared_ptr<Sensor> Registry::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return nullptr;
  return it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(by_name_.size());
  for (const auto& entry : by_name_) names.push_back(entry.first);
  return names;
}

}  // namespace rarada::sensor
