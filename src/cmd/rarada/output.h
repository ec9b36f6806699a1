// Where a command writes its output and diagnostics. Writes can fail (a
// closed pipe, a full disk), and a command reports that failure as its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::cmd {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `text` or fails.
  virtual base::Expected<void> Write(std::string_view text) = 0;
};

// An open file descriptor the process does not own (standard output or
// standard error); `name` goes into error texts ("write /dev/stdout: ...").
class FdOutput : public Output {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Expected<void> Write(std::string_view text) override;

 private:
  int fd_;
  std::string name_;
};

// Every command writes through this, so a failed write ends the command
// with "write output: <cause>".
base::Expected<void> Write(Output& out, std::string_view text);

}  // namespace rarada::cmd
