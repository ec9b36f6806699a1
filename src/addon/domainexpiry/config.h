// The settings of one `domainexpiry` check, read from its `with:` map.
#pragma once

#include <string>

#include "addon/schema.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon::domainexpiry {

struct Config {
  std::string domain;             // the registered domain
  base::Duration warn_before{0};  // 0: never degraded by the time left
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

base::Expected<Config> ParseConfig(const base::ValueMap& params);

}  // namespace rarada::addon::domainexpiry
