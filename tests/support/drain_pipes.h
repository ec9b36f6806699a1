// For tests only: reading a child's standard output and standard error to
// their end together, so a child that fills one pipe while the test waits
// on the other cannot stall.
#pragma once

#include <string>

#include "base/error.h"

namespace rarada::testing {

// A descriptor below 0 is not read.
base::Expected<void> DrainPipes(int out_fd, int err_fd, std::string& out, std::string& err);

}  // namespace rarada::testing
