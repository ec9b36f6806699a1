#include "tests/support/spawn_attr.h"

#include <signal.h>

namespace rarada::testing {

DefaultSignalsAttr::DefaultSignalsAttr() {
  posix_spawnattr_init(&attr_);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

DefaultSignalsAttr::~DefaultSignalsAttr() { posix_spawnattr_destroy(&attr_); }

}  // namespace rarada::testing
