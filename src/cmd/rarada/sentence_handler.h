// The log sink the check command gives the zarn client while it sends: the
// client's warnings about versions reach a person at a terminal as plain
// sentences on standard output, without the agent's key=value dress.
#pragma once

#include <mutex>

#include "base/log.h"
#include "cmd/rarada/output.h"

namespace rarada::cmd {

class SentenceHandler : public base::LogHandler {
 public:
  // `out` must outlive the handler.
  explicit SentenceHandler(Output& out) : out_(out) {}

  // Warn records only; the others (the hold's Error line among them) are
  // said by the command itself or not at all.
  bool Enabled(base::LogLevel level) const override { return level == base::LogLevel::kWarn; }
  // The message and a newline; the attributes are dropped.
  void Handle(const base::LogRecord& record) override;

 private:
  Output& out_;
  std::mutex mu_;
};

}  // namespace rarada::cmd
