#include "exec/exit_watch.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "base/fd.h"

namespace rarada::exec {
namespace {

class LinuxExitWatch final : public ExitWatch {
 public:
  explicit LinuxExitWatch(pid_t pid) : thread_([this, pid] { Watch(pid); }) {}
  ~LinuxExitWatch() override { Close(); }

  void Close() override {
    if (thread_.joinable()) thread_.join();
  }
  const base::Chan<char>& Done() const override { return done_; }
  base::Error Err() const override { return err_; }

 private:
  void Watch(pid_t pid) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      if (errno != ECHILD && errno != ESRCH) err_ = base::ErrnoError("waitid", errno);
      break;
    }
    // Closing publishes err_: readers look at it only after Done fired.
    done_.Close();
  }

  base::Chan<char> done_{0};
  base::Error err_;
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace

base::Expected<std::unique_ptr<ExitWatch>> NewExitWatch(pid_t pid) {
  return std::make_unique<LinuxExitWatch>(pid);
}

}  // namespace rarada::exec
