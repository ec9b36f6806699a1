#include "cmd/rarada/sentence_handler.h"

namespace rarada::cmd {

void SentenceHandler::Handle(const base::LogRecord& record) {
  if (!Enabled(record.level)) return;
  std::lock_guard lock(mu_);
  // A warning that cannot be written must not fail the send it rode on.
  (void)out_.Write(record.message + "\n");
}

}  // namespace rarada::cmd
