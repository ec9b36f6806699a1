#include "exec/credential_variables.h"

namespace rarada::exec {

void CredentialVariables::Add(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const std::string& name : names) {
    if (!name.empty()) names_.insert(name);
  }
}

std::set<std::string> CredentialVariables::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

}  // namespace rarada::exec
