// Finding the program file for a command name, as a shell would, but never
// relative to the current directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::exec {

// A name holding "/" is that file; any other name is searched in the
// directories of `path_list` (a PATH value). The file must be an executable
// regular file. A match in an empty, "." or other relative directory is
// refused rather than run, so the current directory can never supply the
// program.
base::Expected<std::string> LookPath(std::string_view name, std::string_view path_list);

}  // namespace rarada::exec
