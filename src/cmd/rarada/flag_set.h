// The flag parser of the `agent`, `check` and `browser-runner` commands:
// one or two leading dashes, the value after a blank or "=", booleans by
// name alone or name=value, parsing stops at the first non-flag, at a lone
// "-" and after "--". Every bad flag and every help request writes to the
// error output and fails with "invalid arguments".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cmd/rarada/output.h"

namespace rarada::cmd {

// A flag kind of its own, such as a repeatable flag that accumulates: Set
// gets each value given on the command line, in order.
class Value {
 public:
  virtual ~Value() = default;
  // The error's text goes into "invalid value %q for flag -%s: %v".
  virtual base::Expected<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

// "invalid arguments": the error of every failed parse.
const base::Error& ErrInvalidArguments();

class FlagSet {
 public:
  // `usage` is written in full after a diagnostic and for a help request.
  FlagSet(std::string name, std::string usage);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binds a flag to a variable the caller owns and keeps alive; the
  // variable's value before Parse is the default. A flag given twice keeps
  // the last value. Defining a name twice is a fault of the program and
  // aborts it.
  void BoolVar(bool& target, std::string_view name);
  void StringVar(std::string& target, std::string_view name);
  // Go's integer syntax: sign, 0x/0o/0b or leading-0 octal, "_" separators.
  void Int64Var(std::int64_t& target, std::string_view name);
  // The duration text ("1m30s").
  void DurationVar(base::Duration& target, std::string_view name);
  void Var(Value& value, std::string_view name);

  // Diagnostics and the usage text go to `err`; a failure to write them is
  // ignored, since the command fails either way.
  base::Expected<void> Parse(std::span<const std::string> args, Output& err);

  // The arguments left after the flags.
  std::span<const std::string> Args() const { return args_; }

 private:
  struct Flag {
    std::unique_ptr<Value> owned;
    Value* value = nullptr;
    bool is_bool = false;
  };
  void Define(std::string_view name, Flag flag);
  // true: a flag was consumed; false: flags end here.
  base::Expected<bool> ParseOne(Output& err);
  base::Error Failf(Output& err, const std::string& diagnostic);

  std::string name_;
  std::string usage_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace rarada::cmd
