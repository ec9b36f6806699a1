// The last words of a process that cannot go on: an allocation that fails,
// or an exception nobody catches, still ends with one "rarada: " line on
// standard error instead of a bare abort.
#pragma once

namespace rarada::cmd {

// Installs the handlers for the whole process; main() calls it first.
void InstallFatalHandlers();

}  // namespace rarada::cmd
