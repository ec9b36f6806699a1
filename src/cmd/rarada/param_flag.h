// The check command's repeatable --param flag: each key=value adds one
// parameter, dotted keys nest into maps, and every value stays text, as a
// shell user typed it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "cmd/rarada/flag_set.h"

namespace rarada::cmd {

class ParamFlag : public Value {
 public:
  // "want key=value, got %q", "empty key in %q", "param %q: %q is already
  // a value" (the whole key, the part that holds a text).
  base::Expected<void> Set(std::string_view text) override;
  // Never shown: the command's usage text is its only help.
  std::string String() const override { return ""; }

  // Empty when the flag was never given.
  const base::ValueMap& Params() const { return params_; }

 private:
  base::ValueMap params_;
};

}  // namespace rarada::cmd
