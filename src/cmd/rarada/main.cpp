#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/memory.h"
#include "cmd/rarada/fatal.h"
#include "cmd/rarada/output.h"
#include "cmd/rarada/run.h"
#include "cmd/rarada/signals.h"

int main(int argc, char** argv) {
  rarada::cmd::InstallFatalHandlers();
  rarada::base::UseOneMallocArena();

  // Before any thread exists, so every thread inherits the block and the
  // agent's one signal thread is the only taker of these signals.
  if (auto blocked = rarada::cmd::BlockStopSignals(); !blocked) {
    rarada::cmd::FdOutput err(STDERR_FILENO, "/dev/stderr");
    (void)err.Write("rarada: " + blocked.error().Text() + "\n");
    return 1;
  }

  // A closed pipe must come back as a failed write that the command
  // reports, not as a signal that kills the process silently.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  rarada::cmd::FdOutput out(STDOUT_FILENO, "/dev/stdout");
  rarada::cmd::FdOutput err(STDERR_FILENO, "/dev/stderr");
  auto ran = rarada::cmd::Run(args, out, err);
  if (!ran) {
    (void)err.Write("rarada: " + ran.error().Text() + "\n");
    return 1;
  }
  return 0;
}
