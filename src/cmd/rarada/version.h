// `rarada version`: the build information, five aligned lines.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/rarada/output.h"

namespace rarada::cmd {

std::string VersionText();
base::Expected<void> RunVersion(Output& out);

}  // namespace rarada::cmd
