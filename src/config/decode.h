// The strict mapping of a YAML tree onto the configuration's schema: every
// key must be declared (except inside `with:`), every value of the kind its
// field wants; the first problem is reported with its line.
#pragma once

#include "base/error.h"
#include "base/yaml.h"
#include "config/config.h"

namespace rarada::config {

base::Expected<Config> Decode(const base::YamlNode& root);

}  // namespace rarada::config
