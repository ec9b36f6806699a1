// The names of the environment variables that hold the agent's
// credentials, shared by every command runner of the process: the command
// that reads the credentials names them here once, before any check runs,
// and no program any runner starts sees them.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rarada::exec {

// Always among them: the credential variable of `rarada check`.
inline constexpr const char* kIngestTokenVariable = "QUORLANE_INGEST_TOKEN";

class CredentialVariables {
 public:
  // Names to strip from now on, beside those named before.
  void Add(const std::vector<std::string>& names);
  // kIngestTokenVariable and every name added.
  std::set<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_{kIngestTokenVariable};
};

}  // namespace rarada::exec
