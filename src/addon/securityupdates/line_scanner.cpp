#include "addon/securityupdates/line_scanner.h"

#include <fmt/format.h>

namespace rarada::addon::securityupdates {

bool LineScanner::Next(std::string_view& line) {
  if (err_ || rest_.empty()) return false;
  const std::size_t newline = rest_.find('\n');
  const std::size_t length = newline == std::string_view::npos ? rest_.size() : newline + 1;
  if (length > kMaxLineBytes) {
    err_ = base::Error::New(fmt::format("line longer than {} bytes", kMaxLineBytes));
    return false;
  }
  line = rest_.substr(0, newline == std::string_view::npos ? rest_.size() : newline);
  rest_.remove_prefix(length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

base::Expected<void> EachLine(std::string_view text,
                              const std::function<base::Expected<void>(std::string_view)>& fn) {
  LineScanner lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    if (auto done = fn(line); !done) return done;
  }
  if (lines.Err()) return base::Fail(lines.Err());
  return {};
}

}  // namespace rarada::addon::securityupdates
