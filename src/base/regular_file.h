// Reading a small file named by configuration: only a regular file (a link
// is followed, but a link to a device, FIFO or directory is refused before
// anything is read), and never more than a stated size, so a setting that
// names /dev/zero or a runaway log cannot hang or exhaust the reader.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace rarada::base {

// The whole content of `path`: "open <path>: ...", "<path> is not a regular
// file", "<path> is larger than <max_bytes> bytes", "read <path>: ...".
Expected<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

}  // namespace rarada::base
