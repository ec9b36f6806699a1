// posix_spawn attributes for a program a test starts: SIGPIPE back to its
// default action and no signal blocked, whatever the test process set, so
// the program behaves as it would when started from a shell.
#pragma once

#include <spawn.h>

namespace rarada::testing {

class DefaultSignalsAttr {
 public:
  DefaultSignalsAttr();
  ~DefaultSignalsAttr();
  DefaultSignalsAttr(const DefaultSignalsAttr&) = delete;
  DefaultSignalsAttr& operator=(const DefaultSignalsAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace rarada::testing
