// Hiding a browser check's secret values in a run's answer, on both ends of
// the runner's socket: a script can echo a variable into a step's title or
// an error that quotes a request, a URL or a JSON body, so every value of 4
// bytes or more is replaced by "[redacted]" in each written form it takes
// in such texts (redact/forms.h).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "redact/redactor.h"

namespace rarada::browser::wire {
struct Response;
}

namespace rarada::browser::redact {

// Built once per run and used by that run alone.
class Redactor {
 public:
  // Every distinct form of every value of 4 bytes or more; none (every text
  // left as it is) when the env holds no such value.
  // `env` maps the variable names to their values.
  explicit Redactor(const std::map<std::string, std::string>& env);

  bool empty() const { return hider_.empty(); }
  std::string Hide(std::string_view text) const { return hider_.Hide(text); }
  // Replaces in every step's name and error and in the answer's error.
  void HideIn(wire::Response& response) const;

 private:
  rarada::redact::Redactor hider_;
};

}  // namespace rarada::browser::redact
