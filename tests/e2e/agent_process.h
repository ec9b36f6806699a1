// A long-running `rarada` child: started with its own environment, its
// standard output and error read as they come, signalled, and waited for
// with a bound. Killed and reaped when the object goes, however the test
// ends.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "tests/e2e/process.h"

namespace rarada::e2e {

class AgentProcess {
 public:
  // Starts RARADA_BINARY with `args` and the test's environment changed by
  // `env` (a value sets a variable, nullopt removes it), through the words
  // of `launcher` when given (found in PATH; it must exec the executable,
  // so the child's pid stays the one to signal).
  static base::Expected<std::unique_ptr<AgentProcess>> Start(
      const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
      const std::vector<std::string>& launcher = {});

  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Err() const;
  std::string Out() const;
  // Waits until standard error holds `part` `times` times or more; false
  // after `timeout` of real time or once the child has closed it.
  bool WaitForErr(std::string_view part, std::size_t times = 1,
                  base::Duration timeout = std::chrono::seconds(60)) const;
  std::size_t CountErr(std::string_view part) const;

  void Signal(int sig) const;
  // The child's end, once it has exited and closed its outputs; nullopt
  // when `timeout` of real time passes first.
  std::optional<Finished> Wait(base::Duration timeout = std::chrono::seconds(60));

 private:
  AgentProcess(pid_t pid, base::UniqueFd pidfd, base::UniqueFd out, base::UniqueFd err);
  void Read();

  const pid_t pid_;
  base::UniqueFd pidfd_;
  base::UniqueFd out_;
  base::UniqueFd err_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_text_;
  std::string err_text_;
  bool closed_ = false;  // both outputs reached their end
  std::optional<Finished> finished_;

  std::jthread reader_;
};

}  // namespace rarada::e2e
