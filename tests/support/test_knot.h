// A real authoritative DNS server (knotd) for one test: the zones whose
// records the test writes, served on a 127.0.0.1 port over UDP and TCP. It
// answers for those zones alone and refuses every other name, as a server
// that is only authoritative does; an alias into another of its zones is
// not followed there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/logged_daemon.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

// One zone: its name ("example.test.") and its lines in zone-file form,
// relative to the origin ("www CNAME cdn.other.test."). The zone's SOA and
// NS are added.
struct KnotZone {
  std::string origin;
  std::string records;
};

class TestKnot {
 public:
  // With `port`, it serves there (53 inside a network namespace of the
  // test); 0: a free ephemeral port. Ready once every zone is loaded.
  static base::Expected<std::unique_ptr<TestKnot>> Start(const std::vector<KnotZone>& zones, int port = 0);
  TestKnot(const TestKnot&) = delete;
  TestKnot& operator=(const TestKnot&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string Log() const { return daemon_ ? daemon_->Log() : ""; }

 private:
  TestKnot() = default;
  base::Expected<void> Launch(const std::vector<KnotZone>& zones, int port);

  TempDir dir_{"rarada-knot"};
  int port_ = 0;
  std::unique_ptr<LoggedDaemon> daemon_;
};

}  // namespace rarada::testing
