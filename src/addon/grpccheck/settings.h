// The parsed `with:` map of one gRPC health check.
#pragma once

#include <string>

#include "addon/schema.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::addon::grpccheck {

struct Settings {
  std::string host;         // from the address, without brackets
  std::string port;         // as written
  std::string service;      // empty: the whole server
  bool tls = true;
  std::string server_name;  // empty: the host
  base::Duration max_rpc{0};  // 0: no budget
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

// The settings of a `with:` map, or its first problem.
base::Expected<Settings> ParseConfig(const base::ValueMap& params);

}  // namespace rarada::addon::grpccheck
