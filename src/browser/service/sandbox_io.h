// What the host hands a sandbox besides its scripts: "request.json" and
// the one-shot env socket that delivers the check's variables.
#pragma once

#include <string>

#include "base/error.h"
#include "browser/wire/wire.h"

namespace rarada::base {
class Context;
}
namespace rarada::net {
class UnixListener;
}

namespace rarada::browser::service {

// {"url":...,"max_steps":...,"timeout_ms":...}: never the env.
base::Expected<std::string> SandboxRequestJSON(const wire::Request& request);
// The env as one JSON object, names in sorted order, and "\n".
base::Expected<std::string> EnvLine(const wire::EnvMap& env);
// Accepts one connection (or none, when `ctx` ends first), closes the
// listener at once so nothing connects twice, and writes the env line
// within 10 s.
void ServeEnv(const base::Context& ctx, net::UnixListener& listener, const wire::EnvMap& env);

}  // namespace rarada::browser::service
