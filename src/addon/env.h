// Secret values of a check, by name. Every text form shows only how many
// entries there are ("[2 redacted]"), so a secret never reaches a log line,
// printed output or an event by accident.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

namespace rarada::addon {

class Env {
 public:
  Env() = default;
  explicit Env(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }

  // "[N redacted]": the plain, debug, log and JSON text of an Env.
  std::string String() const;

  // "" when empty; else lower-case hex SHA-256 over the names in byte order
  // of "<len(name)>:<name><len(value)>:<value>". Lets a fingerprint change
  // with a secret without holding it.
  std::string Digest() const;

  // The values themselves, for the few callers that must hand them on.
  const std::map<std::string, std::string>& Plain() const { return values_; }

  friend bool operator==(const Env&, const Env&) = default;
  // The debug text (test failure output and the like) is redacted too.
  friend std::ostream& operator<<(std::ostream& out, const Env& env);

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace rarada::addon
