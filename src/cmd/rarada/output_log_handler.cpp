#include "cmd/rarada/output_log_handler.h"

#include <string>

namespace rarada::cmd {

void OutputLogHandler::Handle(const base::LogRecord& record) {
  std::string line = base::TextLogHandler::FormatLine(record);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  (void)out_.Write(line);
}

}  // namespace rarada::cmd
