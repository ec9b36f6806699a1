// Runs the built executable as a child process and collects what it wrote
// and how it ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::e2e {

struct Finished {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  // The child's standard output is a pipe whose reading end is already
  // closed, as when `rarada version | head -0` exits first.
  bool stdout_closed = false;
  // Changes to the test's own environment: a value sets the variable,
  // nullopt removes it.
  std::map<std::string, std::optional<std::string>> env{};
  // A command that starts the executable (found in PATH): its words, then
  // the executable's path and the arguments ("unshare", "--mount", ...).
  std::vector<std::string> launcher{};
};

// Runs RARADA_BINARY with `args` (after the program name) and the test's
// own environment as changed by `options.env`; standard input is /dev/null.
// "NAME=value" texts: the process's environment with `changes` applied.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes);

base::Expected<Finished> RunRarada(const std::vector<std::string>& args, RunOptions options = {});

}  // namespace rarada::e2e
