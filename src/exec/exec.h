// Starting other programs: the one way the agent runs an external command.
// A Runner takes a Command and gives the program's Output; System is the real
// one (see system.h), and checks hold a Runner so tests can substitute one
// that starts nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rarada::exec {

// "exec: binary not found": in the chain of every refusal to start a program
// that is not allowed or cannot be found.
const base::Error& ErrBinaryNotFound();

// What is kept of each output stream; the rest is dropped.
inline constexpr size_t kMaxOutputBytes = 1 << 20;

struct Command {
  // The program's name or absolute path, exactly as on the allow-list.
  std::string name;
  // The arguments after the program.
  std::vector<std::string> args;
  // "NAME=value" entries laid over the agent's own environment (a later entry
  // for the same name wins); empty: the agent's environment as it is.
  std::vector<std::string> env;
};

struct Output {
  // Standard output and standard error, each at most kMaxOutputBytes.
  // (Named std_out/std_err: stdout and stderr are macros of <cstdio>.)
  std::string std_out;
  std::string std_err;
  // The exit status (0 to 255); -1 when a signal ended the program; 0 when
  // the run was killed because the context ended.
  int exit_code = 0;
  // Either stream was cut.
  bool truncated = false;
};

// A run gives its output and an error together: a run killed by the context
// still carries what the program wrote until then.
struct Outcome {
  Output output;
  // Empty when the program ran to an exit status, whatever the status was.
  base::Error err;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome Run(const base::Context& ctx, const Command& command) = 0;
};

}  // namespace rarada::exec
