// The agent's log lines on a command's error output: the key=value line of
// base::TextLogHandler, one write per record so concurrent tasks never
// interleave their lines.
#pragma once

#include <mutex>

#include "base/log.h"
#include "cmd/rarada/output.h"

namespace rarada::cmd {

class OutputLogHandler final : public base::LogHandler {
 public:
  // `out` must outlive the handler and every logger made from it.
  OutputLogHandler(Output& out, base::LogLevel min_level) : out_(out), min_level_(min_level) {}

  bool Enabled(base::LogLevel level) const override { return level >= min_level_; }
  // A line that cannot be written is lost: there is nowhere else to say so.
  void Handle(const base::LogRecord& record) override;

 private:
  Output& out_;
  const base::LogLevel min_level_;
  std::mutex mu_;
};

}  // namespace rarada::cmd
