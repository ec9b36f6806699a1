// Lines of a program's output or of a metadata file, one at a time, each
// bounded: a line longer than the bound stops the scan with an error
// instead of being read, so no input can make a parser hold a huge line.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace rarada::addon::securityupdates {

// Every line, with its newline, must fit in this many bytes.
inline constexpr std::size_t kMaxLineBytes = 4096;

class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : rest_(text) {}

  // The next line without its newline (and without a carriage return
  // before it); false at the end of the text or at a line too long, which
  // Err() then names.
  bool Next(std::string_view& line);
  const base::Error& Err() const { return err_; }

 private:
  std::string_view rest_;
  base::Error err_;
};

// Calls `fn` with each line until it fails, which ends the scan with its
// error; a line too long ends it with the scanner's.
base::Expected<void> EachLine(std::string_view text, const std::function<base::Expected<void>(std::string_view)>& fn);

}  // namespace rarada::addon::securityupdates
