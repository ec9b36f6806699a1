// The executable's entry: picks one command by the first argument and runs
// it with the given outputs. main() turns the error into "rarada: <text>"
// and exit status 1.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "cmd/rarada/output.h"

namespace rarada::cmd {

// `args` are the arguments after the program's name.
base::Expected<void> Run(std::span<const std::string> args, Output& out, Output& err);

}  // namespace rarada::cmd
