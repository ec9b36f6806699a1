// One process as the network sensors see it.
#pragma once

#include <cstdint>
#include <string>

namespace rarada::sensor {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint32_t tgid = 0;
  std::uint32_t uid = 0;
  std::uint64_t cgroup_id = 0;
  std::string command;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

}  // namespace rarada::sensor
