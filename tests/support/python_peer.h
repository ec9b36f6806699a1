// A protocol peer written in Python and run with Debian's interpreter
// (/usr/bin/python3, which sees Debian's modules such as websockets). The
// script prints its listening port as its first line; the peer is killed
// and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

class PythonPeer {
 public:
  // Writes `script` to a file of its own and runs it with `args`; waits up
  // to thirty seconds for the port line (a loaded machine starts Python
  // and its modules slowly).
  static base::Expected<std::unique_ptr<PythonPeer>> Start(const std::string& script,
                                                           const std::vector<std::string>& args = {});
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // A directory that lives as long as the peer; its standard error goes
  // to stderr.log in it.
  const TempDir& dir() const { return dir_; }

 private:
  PythonPeer() = default;
  TempDir dir_{"rarada-peer"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Writes `text` to `path`; false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);

}  // namespace rarada::testing
