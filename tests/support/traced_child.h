// For tests only: what reaches the kernel while a piece of code runs, seen
// by strace(1). The code runs in a forked child that waits until strace is
// attached, so no call of it goes unseen.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rarada::testing {

struct Traced {
  bool attached = false;  // strace was attached before `body` began
  int exit_status = -1;   // the child's, or -1 when it did not exit normally
  // strace's lines, with -y: every descriptor followed by its path in <>.
  std::vector<std::string> lines;
  std::string Text() const;
};

// Runs `body` in a forked child traced for the calls `syscalls` (strace's
// "trace=" list); the child exits with what `body` returns. `log` is where
// strace writes (a path in the test's own directory).
Traced TraceChild(std::string_view syscalls, const std::function<int()>& body, const std::string& log);

// The index of the first line at or after `from` that starts with `call`
// and holds `part`, or -1.
int FindCall(const std::vector<std::string>& lines, int from, std::string_view call, std::string_view part);

}  // namespace rarada::testing
