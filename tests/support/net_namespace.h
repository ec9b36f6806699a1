// For tests only: a network namespace the test makes (loopback up) and
// removes with everything in it, commands run inside it, and work done on
// a thread that has entered it, so that programs that thread starts are
// inside too. Namespace names carry the test process's id, so parallel
// test runs never meet.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace rarada::testing {

// Runs `argv` (searched in PATH) to its end; its standard output, or an
// error naming the command, its status and its standard error.
base::Expected<std::string> RunTool(const std::vector<std::string>& argv);

class NetNamespace {
 public:
  // "rarada-<pid>-<n>-<label>"; loopback is brought up.
  static base::Expected<std::unique_ptr<NetNamespace>> Create(const std::string& label);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // `ip -n <name> args...`
  base::Expected<std::string> Ip(const std::vector<std::string>& args) const;
  // `ip netns exec <name> argv...`
  base::Expected<std::string> Exec(const std::vector<std::string>& argv) const;
  // Runs `fn` on a new thread that has entered the namespace and waits
  // for it; an error when the thread could not enter.
  base::Expected<void> RunInside(const std::function<void()>& fn) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Joins two namespaces with a veth pair: `a_if` in `a`, `b_if` in `b`,
// each with its address ("10.9.1.1/24") and up.
base::Expected<void> LinkVeth(const NetNamespace& a, const std::string& a_if, const std::string& a_addr,
                              const NetNamespace& b, const std::string& b_if, const std::string& b_addr);

}  // namespace rarada::testing
