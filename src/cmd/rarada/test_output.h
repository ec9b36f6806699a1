// Outputs for tests: one that keeps what was written, one whose every write
// fails.
#pragma once

#include <string>
#include <string_view>

#include "cmd/rarada/output.h"

namespace rarada::cmd {

class StringOutput : public Output {
 public:
  base::Expected<void> Write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

class FailingOutput : public Output {
 public:
  base::Expected<void> Write(std::string_view) override {
    ++writes_;
    return base::Fail("write /dev/stdout: broken pipe");
  }
  int Writes() const { return writes_; }

 private:
  int writes_ = 0;
};

}  // namespace rarada::cmd
