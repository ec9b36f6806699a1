// A real unbound for one test: its configuration in a temporary directory,
// serving the local zones the test writes on a 127.0.0.1 port over UDP and
// TCP, and nothing else (no recursion beyond them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/logged_daemon.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

class TestUnbound {
 public:
  // `server_lines` go into the server: clause as they stand, e.g.
  // `local-zone: "test." static` and `local-data: "a.test. A 192.0.2.1"`.
  // Ready once unbound has said it serves.
  // With `port`, it serves there (53 inside a network namespace of the
  // test, where resolv.conf can name it); 0: a free ephemeral port.
  static base::Expected<std::unique_ptr<TestUnbound>> Start(const std::vector<std::string>& server_lines,
                                                            int port = 0);
  TestUnbound(const TestUnbound&) = delete;
  TestUnbound& operator=(const TestUnbound&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  TestUnbound() = default;
  base::Expected<void> Launch(const std::vector<std::string>& server_lines, int port);

  TempDir dir_{"rarada-unbound"};
  int port_ = 0;
  std::unique_ptr<LoggedDaemon> daemon_;
};

}  // namespace rarada::testing
