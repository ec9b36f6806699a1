// For tests only: the whole of a file that the test or the code under test
// wrote, read back to look at. Whatever the agent itself reads from
// outside goes through base::ReadRegularFile.
#pragma once

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "base/error.h"

namespace rarada::testing {

inline base::Expected<std::string> FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno != 0 ? errno : ENOENT));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail(base::Error::New("read " + path));
  return text;
}

}  // namespace rarada::testing
