// The registries that bind the addon and sensor contracts to the concrete
// kinds this executable carries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "addon/registry.h"
#include "base/error.h"
#include "exec/credential_variables.h"
#include "sensor/sensor.h"

namespace rarada::cmd {

// Reads one environment variable; "" when it is unset.
using Getenv = std::function<std::string(std::string_view name)>;
std::string ProcessGetenv(std::string_view name);

// Every addon, registered in a fixed order; the first registration error
// is returned and nothing after it is registered. The programs the addons
// start never see the variables `credentials` names.
base::Expected<addon::Registry> DefaultRegistry(std::shared_ptr<const exec::CredentialVariables> credentials = {});

// Every sensor; the test sensor only when "QUORLANE_ENABLE_TEST_SENSOR" is
// exactly "1". A registration error here is a fault of the build, not of
// any input, and aborts the process.
sensor::Registry DefaultSensorRegistry(const Getenv& getenv);

}  // namespace rarada::cmd
